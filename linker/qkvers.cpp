// Version patterns and dynamic lists as the options and scripts build them.
// Registering version nodes, preparing pattern lists for matching and the
// match itself come with the version-script support.
#include "linker/qkvers.h"

#include <cstring>
#include <strings.h>

#include "linker/qk.h"
#include "linker/qkemul.h"
#include "linker/qkmisc.h"
#include "utility/checked_alloc.h"

zorv_elf_dynamic_list **current_dynamic_list_p = &link_info.dynamic_list;

namespace {

// The language bits of a pattern.
constexpr unsigned lang_c = 1;
constexpr unsigned lang_cplusplus = 2;
constexpr unsigned lang_java = 4;

// A copy of `text` without its escaping backslashes, or null when it has
// none (nothing to copy).
char *unescaped(const char *text) {
  if (std::strchr(text, '\\') == nullptr) return nullptr;
  char *copy = checked_strdup(text);
  char *out = copy;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == '\\' && p[1] != '\0') ++p;
    *out++ = *p;
  }
  *out = '\0';
  return copy;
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

} // namespace

elf_version_pattern *lang_new_vers_pattern(elf_version_pattern *previous, const char *text,
                                           const char *lang, bool literal) {
  auto *p = static_cast<elf_version_pattern *>(checked_calloc(1, sizeof(elf_version_pattern)));
  p->next = previous;
  p->script = 0;
  if (lang == nullptr || strcasecmp(lang, "C") == 0) {
    p->mask = lang_c;
  } else if (strcasecmp(lang, "C++") == 0) {
    p->mask = lang_cplusplus;
  } else if (strcasecmp(lang, "Java") == 0) {
    p->mask = lang_java;
  } else {
    info_stderr("%X%P: unknown language `%s' in version information\n", lang);
    p->mask = lang_c;
  }
  if (literal) {
    p->pattern = text;
    p->literal = 1;
  } else if (has_unescaped_wildcard(text)) {
    p->pattern = text;
    p->literal = 0;
  } else {
    char *copy = unescaped(text);
    p->pattern = copy != nullptr ? copy : text;
    p->literal = 1;
  }
  return qkemul_new_vers_pattern(p);
}

void lang_append_dynamic_list(zorv_elf_dynamic_list **list, elf_version_pattern *patterns) {
  if (patterns == nullptr) return;
  if (*list == nullptr) {
    auto *d =
        static_cast<zorv_elf_dynamic_list *>(checked_calloc(1, sizeof(zorv_elf_dynamic_list)));
    d->head.list = patterns;
    d->match = nullptr; // set when the matcher is built
    *list = d;
    return;
  }
  elf_version_pattern *last = patterns;
  while (last->next != nullptr)
    last = last->next;
  last->next = (*list)->head.list;
  (*list)->head.list = patterns;
}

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
