// Ada demangling. The Ada compiler names an entity externally by its
// enclosing units and its own name in lower case, joined by "__"
// ("pkg__proc" is pkg.proc); operators are spelled out after an 'O'
// ("Oadd" is "+"), and suffixes mark what is special about the entity: a
// task body (TKB), a protected subprogram (P, N), nested bodies (X...), a
// stream attribute (SR, SW, SI, SO), a controlled type's Finalize or Adjust
// (DF, DA), an overloading number (__2), an elaboration or other attribute
// (___elabb, ...), an entry body or barrier (_B..s, _E..s). A name that does
// not follow these rules is returned in angle brackets, so there is always
// a result to print.
#include <cstring>
#include <string>
#include <string_view>

#include "demangle/demangle.h"
#include "utility/checked_alloc.h"

namespace {

struct ada_name_row {
  std::string_view encoded;
  std::string_view text;
};

// Searched in this order, by prefix.
constexpr ada_name_row ada_operator_table[] = {
    {"Oabs", "abs"},
    {"Oand", "and"},
    {"Omod", "mod"},
    {"Onot", "not"},
    {"Oor", "or"},
    {"Orem", "rem"},
    {"Oxor", "xor"},
    {"Oeq", "="},
    {"One", "/="},
    {"Olt", "<"},
    {"Ole", "<="},
    {"Ogt", ">"},
    {"Oge", ">="},
    {"Oadd", "+"},
    {"Osubtract", "-"},
    {"Oconcat", "&"},
    {"Omultiply", "*"},
    {"Odivide", "/"},
    {"Oexpon", "**"},
};

// Attributes after "___"; what follows them is not shown.
constexpr ada_name_row ada_special_table[] = {
    {"_elabb", "'Elab_Body"},
    {"_elabs", "'Elab_Spec"},
    {"_size", "'Size"},
    {"_alignment", "'Alignment"},
    {"_assign", ".\":=\""},
};

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); }

// The decoder's position in the name. Every look-ahead goes through at(),
// which reads past the end as NUL, so no rule can step beyond the name.
struct ada_cursor {
  std::string_view name;
  size_t p = 0;

  char at(size_t i = 0) const { return p + i < name.size() ? name[p + i] : '\0'; }
  bool at_end() const { return p >= name.size(); }
  std::string_view rest() const { return name.substr(p); }
  bool starts_with(std::string_view s) const { return rest().substr(0, s.size()) == s; }
  void skip_digits() {
    while (is_digit(at())) ++p;
  }
  // 'X' and its run of 'n' and 'b': nested bodies, not shown.
  void skip_nested_bodies() {
    ++p;
    while (at() == 'n' || at() == 'b') ++p;
  }
};

// Decodes the name into out; false when it does not follow the rules.
bool ada_decode(ada_cursor &c, std::string &out) {
  for (;;) {
    // An entity: an identifier or an operator.
    if (is_lower(c.at())) {
      out += c.at();
      ++c.p;
      while (is_lower(c.at()) || is_digit(c.at()) ||
             (c.at() == '_' && (is_lower(c.at(1)) || is_digit(c.at(1))))) {
        out += c.at();
        ++c.p;
      }
    } else if (c.at() == 'O') {
      const ada_name_row *op = nullptr;
      for (const ada_name_row &row : ada_operator_table)
        if (c.starts_with(row.encoded)) {
          op = &row;
          break;
        }
      if (!op) return false;
      out += '"';
      out += op->text;
      out += '"';
      c.p += op->encoded.size();
    } else {
      return false;
    }

    // What follows the entity.
    if (c.rest() == "TKB") return true; // task body
    if (c.starts_with("TK__")) {
      out += '.';
      c.p += 4;
      continue;
    }
    if (c.starts_with("TK")) return false;
    char k = c.at();
    if (k == 'E') return false; // an exception name
    if ((k == 'P' || k == 'N') && c.p + 1 == c.name.size()) return true; // protected
    if (k == 'S' && c.p + 1 == c.name.size()) return false;
    if (k == 'X') {
      c.skip_nested_bodies();
    } else if (k == 'S' && is_letter(c.at(1)) && (c.at(2) == '_' || c.p + 2 == c.name.size())) {
      switch (c.at(1)) {
      case 'R': out += "'Read"; break;
      case 'W': out += "'Write"; break;
      case 'I': out += "'Input"; break;
      case 'O': out += "'Output"; break;
      default: return false;
      }
      c.p += 2;
    } else if (k == 'D') {
      // A controlled type's primitive; whatever follows is not shown.
      if (c.at(1) == 'F') {
        out += ".Finalize";
        return true;
      }
      if (c.at(1) == 'A') {
        out += ".Adjust";
        return true;
      }
      return false;
    }

    // Separators.
    if (c.at() == '_') {
      if (c.at(1) == '_' && is_digit(c.at(2))) {
        // An overloading number, possibly in parts ("__2_1"), not shown.
        c.p += 2;
        while (is_digit(c.at()) || (c.at() == '_' && is_digit(c.at(1)))) ++c.p;
        if (c.at() == 'X') c.skip_nested_bodies();
      } else if (c.at(1) == '_' && c.at(2) == '_' && c.p + 3 < c.name.size() && c.at(3) != '_') {
        c.p += 2;
        for (const ada_name_row &row : ada_special_table)
          if (c.starts_with(row.encoded)) {
            out += row.text;
            return true;
          }
        return false;
      } else if (c.at(1) == '_') {
        out += '.';
        c.p += 2;
        continue;
      } else if (c.at(1) == 'B' || c.at(1) == 'E') {
        // An entry body or barrier function: "_B" or "_E", digits, "s".
        c.p += 2;
        c.skip_digits();
        return c.rest() == "s";
      } else {
        return false;
      }
    }

    // A nested subprogram's number.
    if (c.at() == '.' && is_digit(c.at(1))) {
      ++c.p;
      c.skip_digits();
    }
    return c.at_end();
  }
}

char *ada_copy(std::string_view s) {
  char *r = static_cast<char *>(checked_malloc(s.size() + 1));
  std::memcpy(r, s.data(), s.size());
  r[s.size()] = '\0';
  return r;
}

} // namespace

char *demangle_ada(const char *mangled) {
  std::string_view name(mangled);
  if (name.substr(0, 5) == "_ada_") name.remove_prefix(5); // a library-level subprogram

  // The text grows with what is decoded, not with the name: stream
  // attributes and Finalize can make it longer than the name by any amount.
  std::string out;
  ada_cursor c{name};
  if (is_lower(c.at()) && ada_decode(c, out)) return ada_copy(out);

  if (!name.empty() && name[0] == '<') return ada_copy(name);
  std::string bracketed;
  bracketed.reserve(name.size() + 2);
  bracketed += '<';
  bracketed += name;
  bracketed += '>';
  return ada_copy(bracketed);
}
