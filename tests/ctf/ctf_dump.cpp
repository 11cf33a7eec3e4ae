// ctf-dump FILE [SYMTAB STRTAB ENTSIZE BYTEORDER]: opens FILE with the CTF
// library (a dictionary or an archive, with the symbol and string tables
// when given) and prints, as JSON, what the library answers about it in the
// shape of ctfkit's decoder, so that `ctfkit.py check` can compare the two.
// A file that does not open prints {"error": code} and exits 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ctf/ctf-impl.h"

namespace {

// Indexed by the numeric kind, so the order must follow the kind values: position 6 is "struct",
// position 14 "slice".
const char *const kind_names[] = {"unknown", "integer", "float",    "pointer", "array",
                                  "function", "struct", "union",    "enum",    "forward",
                                  "typedef",  "volatile", "const",  "restrict", "slice"};

// A file that cannot be opened gives an empty vector, the same as an empty file; the failure then
// shows up when the library is handed zero bytes.
std::vector<unsigned char> read_file(const char *path) {
  std::vector<unsigned char> out;
  FILE *f = fopen(path, "rb");
  if (f == nullptr) return out;
  // An int, because a char could not tell the byte 0xff from EOF.
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back(static_cast<unsigned char>(c));
  fclose(f);
  return out;
}

std::string quote(const char *s) {
  std::string out = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += char(*p);
    } else if (*p < 0x20 || *p >= 0x7f) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", *p);
      out += buf;
    } else {
      out += char(*p);
    }
  }
  return out + "\"";
}

// "name": the string, when the library can resolve it.
void name_field(std::string &out, ctf_dict *fp, uint32_t ref, const char *key = "name") {
  // Reference 0 stands for the empty name and is not looked up. An unresolvable reference leaves
  // the key out, which keeps it distinct from an empty name.
  const char *s = ref == 0 ? "" : ctf_strraw(fp, ref);
  if (s == nullptr) return;
  out += ", \"" + std::string(key) + "\": " + quote(s);
}

// For unsigned values only: -1 passed here would print as 18446744073709551615, so enumerator
// values use std::to_string directly.
std::string u(uint64_t v) {
  return std::to_string(v);
}

std::string dump_type(ctf_dict *fp, unsigned long index) {
  const bool child = (fp->ctf_flags & LCTF_CHILD) != 0;
  ctf_id_t id = LCTF_INDEX_TO_TYPE(fp, index, child);
  // Passed by address, so the lookup can change it to the dictionary that holds the type. Names
  // and info words are then read through tfp, while queries by type id still go through fp.
  ctf_dict *tfp = fp;
  ctf_type_view tv;
  // An unreadable type still yields an object with its index, so the list keeps one entry per
  // index.
  if (ctf_type_view_get(&tfp, id, &tv) < 0) return "{\"index\": " + u(index) + "}";
  uint32_t kind = LCTF_INFO_KIND(tfp, tv.ctt_info), vlen = LCTF_INFO_VLEN(tfp, tv.ctt_info);
  std::string out = "{\"index\": " + u(index) + ", \"id\": " + u(id) + ", \"kind\": \"" +
                    kind_names[kind] + "\"";
  name_field(out, tfp, tv.ctt_name);
  out += std::string(", \"root\": ") + (LCTF_INFO_ISROOT(tfp, tv.ctt_info) ? "true" : "false");
  out += ", \"vlen\": " + u(vlen);
  // The word in ctt_size depends on the kind: a referenced type, a return type or a forwarded
  // kind. The remaining kinds print the view's size instead.
  switch (kind) {
  case CTF_K_POINTER:
  case CTF_K_TYPEDEF:
  case CTF_K_VOLATILE:
  case CTF_K_CONST:
  case CTF_K_RESTRICT:
    out += ", \"type\": " + u(tv.ctt_size);
    break;
  case CTF_K_FUNCTION: {
    out += ", \"return\": " + u(tv.ctt_size);
    ctf_funcinfo_t fi;
    if (ctf_func_type_info(fp, id, &fi) == 0) {
      // One element more than needed, so that data() is a real buffer even for a function without
      // arguments.
      std::vector<ctf_id_t> args(fi.ctc_argc + 1);
      ctf_func_type_args(fp, id, fi.ctc_argc, args.data());
      out += std::string(", \"varargs\": ") + ((fi.ctc_flags & CTF_FUNC_VARARG) ? "true" : "false");
      out += ", \"args\": [";
      for (uint32_t i = 0; i < fi.ctc_argc; i++) out += (i ? ", " : "") + u(args[i]);
      out += "]";
    }
    break;
  }
  case CTF_K_FORWARD:
    out += ", \"forward\": ";
    out += tv.ctt_size <= CTF_K_MAX ? "\"" + std::string(kind_names[tv.ctt_size]) + "\""
                                     : u(tv.ctt_size);
    break;
  default:
    out += ", \"size\": " + u(tv.size);
    break;
  }
  ctf_encoding_t en;
  ctf_arinfo_t ar;
  // Second pass over the kind, for the data beyond the common fields. When an encoding or array
  // query fails, its keys are left out.
  switch (kind) {
  case CTF_K_INTEGER:
  case CTF_K_FLOAT:
    if (ctf_type_encoding(fp, id, &en) == 0)
      out += ", \"encoding\": {\"format\": " + u(en.cte_format) + ", \"offset\": " +
             u(en.cte_offset) + ", \"bits\": " + u(en.cte_bits) + "}";
    break;
  case CTF_K_ARRAY:
    if (ctf_array_info(fp, id, &ar) == 0)
      out += ", \"contents\": " + u(ar.ctr_contents) + ", \"index_type\": " + u(ar.ctr_index) +
             ", \"count\": " + u(ar.ctr_nelems);
    break;
  case CTF_K_STRUCT:
  case CTF_K_UNION: {
    out += ", \"members\": [";
    for (uint32_t i = 0; i < vlen; i++) {
      ctf_lmember_t m;
      // Stops at the first unreadable member, so the list can be shorter than the vlen printed
      // above.
      if (ctf_struct_member(tfp, &m, &tv, i) < 0) break;
      std::string mo = "{";
      name_field(mo, tfp, m.ctlm_name);
      // name_field writes its separator first, giving {, "name": "x"; removing two characters at
      // position 1 leaves {"name": "x". Without a name only the brace is there, and the next line
      // adds no comma.
      if (mo.size() > 1) mo.erase(1, 2); // the leading ", "
      mo += std::string(mo.size() > 1 ? ", " : "") + "\"type\": " + u(m.ctlm_type) +
            ", \"offset\": " + u((uint64_t{m.ctlm_offsethi} << 32) | m.ctlm_offsetlo) + "}";
      out += (i ? ", " : "") + mo;
    }
    out += "]";
    break;
  }
  case CTF_K_ENUM: {
    out += ", \"enumerators\": [";
    // Entries take 8 bytes each and must lie within vbytes: with vlen 3 and vbytes 16, two are
    // printed.
    for (uint32_t i = 0; i < vlen && (i + 1) * 8 <= tv.vbytes; i++) {
      ctf_enum_t e;
      // Copied out because the variable-length data need not be aligned for the struct.
      memcpy(&e, tv.vlen + i * 8, sizeof(e));
      std::string eo = "{\"value\": " + std::to_string(e.cte_value);
      name_field(eo, tfp, e.cte_name);
      out += (i ? ", " : "") + eo + "}";
    }
    out += "]";
    break;
  }
  case CTF_K_SLICE: {
    ctf_slice_t s;
    memcpy(&s, tv.vlen, sizeof(s));
    out += ", \"type\": " + u(s.cts_type) + ", \"offset\": " + u(s.cts_offset) +
           ", \"bits\": " + u(s.cts_bits);
    break;
  }
  default:
    break;
  }
  return out + "}";
}

std::string dump_dict(ctf_dict *fp, bool with_symbols) {
  std::string out = "{\"format\": \"dict\"";
  out += std::string(", \"child\": ") + ((fp->ctf_flags & LCTF_CHILD) ? "true" : "false");
  out += ", \"parent_max\": " + u(fp->ctf_parent_max);
  if (fp->ctf_cu_name != nullptr) out += ", \"cu_name\": " + quote(fp->ctf_cu_name);
  out += ", \"variables\": [";
  for (unsigned long i = 0; i < fp->ctf_static_nvars; i++) {
    ctf_variable_t v;
    memcpy(&v, reinterpret_cast<const unsigned char *>(fp->ctf_static_vars) + i * sizeof(v),
           sizeof(v));
    std::string vo = "{\"type\": " + u(v.ctv_type);
    name_field(vo, fp, v.ctv_name);
    out += (i ? ", " : "") + vo + "}";
  }
  out += "], \"types\": [";
  // Type indexes start at 1 and ctf_typemax is itself a valid index.
  for (unsigned long i = 1; i <= fp->ctf_typemax; i++) out += (i > 1 ? ", " : "") + dump_type(fp, i);
  out += "]";
  if (with_symbols) {
    // The one-to-one mapping of the padded sections onto the symbols.
    const ctf_header_t *hp = fp->ctf_header;
    out += ", \"symbols\": [";
    // Symbols without a type are skipped, so the loop index cannot tell whether a comma is due.
    bool first = true;
    for (unsigned long i = 0; i < fp->ctf_symtab_map_len; i++) {
      uint32_t off = fp->ctf_symtab_map[i];
      if (off == UINT32_MAX) continue;
      uint32_t type;
      memcpy(&type, fp->ctf_buf + off, 4);
      // The object section is the half-open range from cth_objtoff to cth_funcoff. With 0 and 8,
      // offsets 0 and 4 are objects and 8 is a function.
      bool object = off >= hp->cth_objtoff && off < hp->cth_funcoff;
      out += std::string(first ? "" : ", ") + "{\"index\": " + u(i) +
             ", \"name\": " + quote(ctf_lookup_symbol_name(fp, i)) + ", \"kind\": \"" +
             (object ? "object" : "function") + "\", \"type\": " + u(type) + "}";
      first = false;
    }
    out += "]";
  }
  return out + "}";
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2 && argc != 6) {
    fprintf(stderr, "usage: ctf-dump FILE [SYMTAB STRTAB ENTSIZE BYTEORDER]\n");
    return 2;
  }
  std::vector<unsigned char> data = read_file(argv[1]);
  std::vector<unsigned char> symtab, strtab;
  ctf_sect_t symsect{}, strsect{};
  bool with_symbols = argc == 6;
  if (with_symbols) {
    symtab = read_file(argv[2]);
    strtab = read_file(argv[3]);
    // Reserving an extra byte gives even an empty table storage to point at.
    symtab.reserve(symtab.size() + 1);
    strtab.reserve(strtab.size() + 1);
    symsect = {".symtab", symtab.data(), symtab.size(), size_t(atoi(argv[4]))};
    strsect = {".strtab", strtab.data(), strtab.size(), 1};
  }
  ctf_sect_t ctfsect{".ctf", data.data(), data.size(), 1};
  int err = 0;
  ctf_archive_t *arc = ctf_arc_bufopen(&ctfsect, with_symbols ? &symsect : nullptr,
                                       with_symbols ? &strsect : nullptr, &err);
  if (arc == nullptr) {
    printf("{\"error\": %d}\n", err);
    return 1;
  }
  // Done before any dictionary is opened from the archive. Any word other than "big" leaves the
  // library's default byte order.
  if (with_symbols && strcmp(argv[5], "big") == 0) ctf_arc_symsect_endianness(arc, 0);

  // Collected here and printed at the very end, so an error found midway leaves only the error
  // object on standard output.
  std::string out;
  if (data.size() > 8 && memcmp(data.data(), &CTFA_MAGIC, 8) == 0) {
    // The archive's own structure first: a bad member entry spoils it all.
    int rc = ctf_archive_raw_iter(
        arc, [](const char *, const void *, size_t, void *) { return 0; }, nullptr);
    // The callback returns 0 to keep the walk going through the members; a negative result is an
    // error code with its sign flipped.
    if (rc < 0) {
      printf("{\"error\": %d}\n", -rc);
      ctf_arc_close(arc);
      return 1;
    }
    out = "{\"format\": \"archive\", \"count\": " + u(ctf_archive_count(arc)) + ", \"members\": [";
    // Members in member-table order, by name.
    size_t n = ctf_archive_count(arc);
    uint64_t nametab;
    // The name table's offset is at byte 24. Member entries start at byte 40, 16 bytes each, with
    // the name offset first, so the second member's is at byte 56.
    memcpy(&nametab, data.data() + 24, 8);
    for (size_t i = 0; i < n; i++) {
      uint64_t noff;
      memcpy(&noff, data.data() + 40 + 16 * i, 8);
      // The name must start inside the file and have its null byte there too, since quote reads up
      // to it.
      if (nametab + noff >= data.size() ||
          memchr(data.data() + nametab + noff, 0, data.size() - nametab - noff) == nullptr) {
        printf("{\"error\": %d}\n", ECTF_CORRUPT);
        ctf_arc_close(arc);
        return 1;
      }
      const char *name = reinterpret_cast<const char *>(data.data() + nametab + noff);
      std::string mo = "{\"name\": " + quote(name);
      // A member that fails to open records its error code and the loop goes on; the exit status
      // remains 0.
      ctf_dict *fp = ctf_dict_open(arc, name, &err);
      if (fp == nullptr) {
        mo += ", \"error\": " + std::to_string(err);
      } else {
        mo += ", \"dict\": " + dump_dict(fp, false);
        mo += ", \"parent\": ";
        // The recorded parent name is printed only when a parent is actually attached; otherwise
        // the value is JSON null.
        mo += ctf_parent_of(fp) != nullptr ? quote(ctf_parent_name_get(fp)) : "null";
        ctf_dict_close(fp);
      }
      out += (i ? ", " : "") + mo + "}";
    }
    out += "]}";
  } else {
    ctf_dict *fp = ctf_dict_open(arc, nullptr, &err);
    out = dump_dict(fp, with_symbols);
    ctf_dict_close(fp);
  }
  ctf_arc_close(arc);
  printf("%s\n", out.c_str());
  return 0;
}
