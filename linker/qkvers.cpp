// Version scripts and dynamic lists: patterns, version nodes and matching.
//
// A pattern list stays newest-first as the grammar builds it. Before the
// first match it is "finalized": the literal names go into a hash table and
// to the front of the list, with patterns of the same text but another
// language chained right after each other; the wildcards follow in list
// order. Matching then tries the hash table once per language present and
// falls back to scanning the wildcards with fnmatch. A caller that wants
// every match passes the previous one back in, and the scan resumes after it.
#include "linker/qkvers.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <vector>

#include "demangle/demangle.h"
#include "linker/qk.h"
#include "linker/qkemul.h"
#include "linker/qkmisc.h"
#include "objfile/core/syms.h"
#include "utility/checked_alloc.h"
#include "utility/fnmatch.h"
#include "utility/hashtab.h"

zorv_elf_dynamic_list **current_dynamic_list_p = &link_info.dynamic_list;
uint32_t version_index;

namespace {

// Demangling options of the C++ and Java forms of a symbol name: parameters
// shown (plus the flag callers pass with it), and Java conventions.
constexpr int demangle_cplus_options = 0x1 | 0x2;
constexpr int demangle_java_options = 0x4;

// A copy of `text` without its escaping backslashes, or null when it has
// none (nothing to copy). Patterns live for the run and share their texts
// with the scanner, so the copies are kept here rather than by the patterns.
const char *unescaped(const char *text) {
  if (std::strchr(text, '\\') == nullptr) return nullptr;
  static std::vector<std::unique_ptr<char[]>> copies;
  size_t length = std::strlen(text);
  copies.push_back(std::make_unique<char[]>(length + 1));
  char *out = copies.back().get();
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == '\\' && p[1] != '\0') ++p;
    *out++ = *p;
  }
  *out = '\0';
  return copies.back().get();
}

// Gives back the records of a node that registration refused: nothing else
// refers to them (the texts belong to the scanner).
void free_refused_node(elf_version_node *node) {
  for (elf_version_pattern *list : {node->globals.list, node->locals.list}) {
    for (elf_version_pattern *p = list, *next; p != nullptr; p = next) {
      next = p->next;
      std::free(p);
    }
  }
  for (elf_version_dep *d = node->deps, *next; d != nullptr; d = next) {
    next = d->next;
    std::free(d);
  }
  std::free(node);
}

// Whether an unescaped '*', '?' or '[' makes the text a wildcard.
bool has_unescaped_wildcard(const char *text) {
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == '\\' && p[1] != '\0')
      ++p;
    else if (*p == '*' || *p == '?' || *p == '[')
      return true;
  }
  return false;
}

bool same_text(const elf_version_pattern *a, const char *text) {
  return a->pattern != nullptr && text != nullptr && std::strcmp(a->pattern, text) == 0;
}

// The literal entry of `table` with that text and language: the table holds
// the first pattern of each text, the others of that text follow it.
elf_version_pattern *find_literal(hashtab *table, const char *text, unsigned lang) {
  elf_version_pattern key{};
  key.pattern = text;
  auto *e = static_cast<elf_version_pattern *>(hashtab_find(table, &key));
  for (; e != nullptr && same_text(e, text); e = e->next)
    if (e->mask == lang) return e;
  return nullptr;
}

// Reports each pattern of `list` that `other` holds with the same text and
// language: one symbol cannot be both global and local.
void report_duplicates(const elf_version_pattern *list, const elf_version_pattern_head &other) {
  for (const elf_version_pattern *e1 = list; e1 != nullptr; e1 = e1->next) {
    if (e1->pattern == nullptr) continue;
    if (e1->literal) {
      if (other.htab == nullptr) continue;
      elf_version_pattern key{};
      key.pattern = e1->pattern;
      for (auto *e2 = static_cast<elf_version_pattern *>(hashtab_find(other.htab, &key));
           e2 != nullptr && same_text(e2, e1->pattern); e2 = e2->next)
        if (e2->mask == e1->mask)
          info_stderr("%X%P: duplicate expression `%s' in version information\n", e1->pattern);
    } else {
      for (const elf_version_pattern *e2 = other.remaining; e2 != nullptr; e2 = e2->next)
        if (same_text(e2, e1->pattern) && e2->mask == e1->mask)
          info_stderr("%X%P: duplicate expression `%s' in version information\n", e1->pattern);
    }
  }
}

// The three forms of a symbol name that patterns are matched against.
struct symbol_forms {
  const char *name;
  char *c = nullptr;
  char *cplus = nullptr;
  char *java = nullptr;

  symbol_forms(const char *symbol, unsigned mask) : name(symbol) {
    zorv *output = link_info.output_zorv;
    // Only the leading symbol character goes: no demangling at all.
    demangle_style saved = demangle_current_style;
    demangle_current_style = DEMANGLE_STYLE_NONE;
    c = zorv_demangle(output, symbol, 0);
    demangle_current_style = saved;
    if ((mask & vers_lang_cplusplus) != 0)
      cplus = zorv_demangle(output, symbol, demangle_cplus_options);
    if ((mask & vers_lang_java) != 0) java = zorv_demangle(output, symbol, demangle_java_options);
  }
  ~symbol_forms() {
    std::free(c);
    std::free(cplus);
    std::free(java);
  }
  symbol_forms(const symbol_forms &) = delete;
  symbol_forms &operator=(const symbol_forms &) = delete;

  const char *of(unsigned lang) const {
    const char *form = lang == vers_lang_cplusplus ? cplus : lang == vers_lang_java ? java : c;
    return form != nullptr ? form : name;
  }
};

} // namespace

uint32_t version_expr_head_hash(const void *pattern) {
  return string_hash(static_cast<const elf_version_pattern *>(pattern)->pattern);
}

int version_expr_head_eq(const void *pattern1, const void *pattern2) {
  const auto *a = static_cast<const elf_version_pattern *>(pattern1);
  const auto *b = static_cast<const elf_version_pattern *>(pattern2);
  return std::strcmp(a->pattern, b->pattern) == 0;
}

elf_version_pattern *lang_new_vers_pattern(elf_version_pattern *previous, const char *text,
                                           const char *lang, bool literal) {
  auto *p = static_cast<elf_version_pattern *>(checked_calloc(1, sizeof(elf_version_pattern)));
  p->next = previous;
  p->script = 0;
  if (lang == nullptr || strcasecmp(lang, "C") == 0) {
    p->mask = vers_lang_c;
  } else if (std::strcmp(lang, "C++") == 0) {
    p->mask = vers_lang_cplusplus;
  } else if (std::strcmp(lang, "Java") == 0) {
    p->mask = vers_lang_java;
  } else {
    info_stderr("%X%P: unknown language `%s' in version information\n", lang);
    p->mask = vers_lang_c;
  }
  if (literal) {
    p->pattern = text;
    p->literal = 1;
  } else if (has_unescaped_wildcard(text)) {
    p->pattern = text;
    p->literal = 0;
  } else {
    const char *copy = unescaped(text);
    p->pattern = copy != nullptr ? copy : text;
    p->literal = 1;
  }
  return qkemul_new_vers_pattern(p);
}

elf_version_node *lang_new_vers_node(elf_version_pattern *globals, elf_version_pattern *locals) {
  auto *node = static_cast<elf_version_node *>(checked_calloc(1, sizeof(elf_version_node)));
  node->globals.list = globals;
  node->locals.list = locals;
  node->name_indx = UINT32_MAX;
  node->match = lang_vers_match;
  return node;
}

void lang_finalize_version_expr_head(elf_version_pattern_head *head) {
  unsigned mask = 0;
  size_t literals = 0;
  for (const elf_version_pattern *e = head->list; e != nullptr; e = e->next) {
    mask |= e->mask;
    // A pattern without text (an emulation hook may leave one) can only be
    // passed over by the wildcard scan; it never goes into the table.
    if (e->literal && e->pattern != nullptr) ++literals;
  }
  head->mask = mask;
  // Finalizing again rebuilds the table from the list as it now stands.
  if (head->htab != nullptr) {
    hashtab_delete(head->htab);
    head->htab = nullptr;
  }
  if (literals == 0) {
    head->remaining = head->list;
    return;
  }

  head->htab = hashtab_create(literals * 2, version_expr_head_hash, version_expr_head_eq, nullptr);
  elf_version_pattern *kept = nullptr;
  elf_version_pattern *kept_last = nullptr;
  elf_version_pattern *wild = nullptr;
  elf_version_pattern **wild_tail = &wild;
  elf_version_pattern *next;
  for (elf_version_pattern *e = head->list; e != nullptr; e = next) {
    next = e->next;
    if (!e->literal || e->pattern == nullptr) {
      *wild_tail = e;
      wild_tail = &e->next;
      continue;
    }
    void **slot = hashtab_find_slot(head->htab, e, HASHTAB_INSERT);
    if (*slot == nullptr) {
      *slot = e;
      e->next = nullptr;
      if (kept_last != nullptr)
        kept_last->next = e;
      else
        kept = e;
      kept_last = e;
      continue;
    }
    // Walk the entries of this text: the same language again is a
    // duplicate; otherwise the pattern joins the end of the chain.
    elf_version_pattern *last = nullptr;
    bool duplicate = false;
    for (auto *p = static_cast<elf_version_pattern *>(*slot);
         p != nullptr && same_text(p, e->pattern); p = p->next) {
      if (p->mask == e->mask) {
        duplicate = true;
        break;
      }
      last = p;
    }
    if (duplicate) {
      std::free(e);
      continue;
    }
    e->next = last->next;
    last->next = e;
    if (kept_last == last) kept_last = e;
  }
  *wild_tail = nullptr;
  head->remaining = wild;
  kept_last->next = wild;
  head->list = kept;
}

void lang_register_vers_node(const char *name, elf_version_node *version, elf_version_dep *deps) {
  if (name == nullptr) name = "";

  if (link_info.version_info != nullptr) {
    if (name[0] != '\0' && link_info.version_info->name[0] != '\0') {
      for (const elf_version_node *t = link_info.version_info; t != nullptr; t = t->next)
        if (std::strcmp(t->name, name) == 0)
          info_stderr("%X%P: duplicate version tag `%s'\n", name);
    } else {
      info_stderr("%X%P: anonymous version tag cannot be combined with other version tags\n");
      version->deps = deps;
      free_refused_node(version);
      return;
    }
  }

  lang_finalize_version_expr_head(&version->globals);
  lang_finalize_version_expr_head(&version->locals);

  for (const elf_version_node *t = link_info.version_info; t != nullptr; t = t->next)
    report_duplicates(version->globals.list, t->locals);
  for (const elf_version_node *t = link_info.version_info; t != nullptr; t = t->next)
    report_duplicates(version->locals.list, t->globals);

  version->deps = deps;
  version->name = name;
  version->vernum = name[0] != '\0' ? ++version_index : 0;

  elf_version_node **pp = &link_info.version_info;
  while (*pp != nullptr)
    pp = &(*pp)->next;
  *pp = version;
}

elf_version_dep *lang_add_vers_depend(elf_version_dep *list, const char *name) {
  auto *dep = static_cast<elf_version_dep *>(checked_calloc(1, sizeof(elf_version_dep)));
  dep->next = list;
  for (elf_version_node *t = link_info.version_info; t != nullptr; t = t->next) {
    if (std::strcmp(t->name, name) == 0) {
      dep->version_needed = t;
      return dep;
    }
  }
  info_stderr("%X%P: unable to find version dependency `%s'\n", name);
  dep->version_needed = nullptr;
  return dep;
}

elf_version_pattern *lang_vers_match(elf_version_pattern_head *head, elf_version_pattern *previous,
                                     const char *name) {
  const symbol_forms forms(name, head->mask);
  const bool from_start = previous == nullptr || previous->literal;

  if (head->htab != nullptr && from_start) {
    // The languages in order C, C++, Java, after the previous match's.
    for (unsigned lang = previous != nullptr ? previous->mask << 1 : vers_lang_c;
         lang <= vers_lang_java; lang <<= 1) {
      if ((head->mask & lang) == 0) continue;
      if (elf_version_pattern *e = find_literal(head->htab, forms.of(lang), lang)) return e;
    }
  }

  elf_version_pattern *e = from_start ? head->remaining : previous->next;
  for (; e != nullptr; e = e->next) {
    if (e->pattern == nullptr) continue;
    if (e->pattern[0] == '*' && e->pattern[1] == '\0') break;
    if (util::fnmatch(e->pattern, forms.of(e->mask), 0) == 0) break;
  }
  return e;
}

void lang_append_dynamic_list(zorv_elf_dynamic_list **list, elf_version_pattern *patterns) {
  if (*list == nullptr) {
    auto *d =
        static_cast<zorv_elf_dynamic_list *>(checked_calloc(1, sizeof(zorv_elf_dynamic_list)));
    d->head.list = patterns;
    d->match = lang_vers_match;
    *list = d;
    return;
  }
  if (patterns == nullptr) return;
  elf_version_pattern *last = patterns;
  while (last->next != nullptr)
    last = last->next;
  last->next = (*list)->head.list;
  (*list)->head.list = patterns;
}

// Each helper builds its list back to front, so that the first name given
// here comes first in the dynamic list.
void lang_append_dynamic_list_cpp_typeinfo() {
  elf_version_pattern *p = lang_new_vers_pattern(nullptr, "typeinfo name for*", "C++", false);
  p = lang_new_vers_pattern(p, "typeinfo for*", "C++", false);
  lang_append_dynamic_list(&link_info.dynamic_list, p);
}

void lang_append_dynamic_list_cpp_new() {
  elf_version_pattern *p = lang_new_vers_pattern(nullptr, "operator new*", "C++", false);
  p = lang_new_vers_pattern(p, "operator delete*", "C++", false);
  lang_append_dynamic_list(&link_info.dynamic_list, p);
}
