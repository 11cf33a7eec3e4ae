// Version-script patterns and nodes, their preparation for matching, the
// match itself, and the dynamic lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "demangle/demangle.h"
#include "linker/qk.h"
#include "linker/qkemul.h"
#include "linker/qkgram.h"
#include "linker/qklex.h"
#include "linker/qkmisc.h"
#include "linker/qkvers.h"
#include "objfile/core/syms.h"
#include "utility/hashtab.h"

namespace {

// A stand-in demangler that knows a few names, and notes the style in force
// when it was asked for a plain (options 0) form.
demangle_style style_at_plain_call;
int plain_calls;

char *fake_demangler(const char *name, int options) {
  struct known {
    const char *mangled;
    int options;
    const char *demangled;
  };
  static constexpr known table[] = {
      {"_ZN2ns1fEi", 3, "ns::f(int)"},
      {"_ZN2ns1gEv", 3, "ns::g()"},
      {"_ZTI3Foo", 3, "typeinfo for Foo"},
      {"_ZdlPv", 3, "operator delete(void*)"},
      {"_ZN4java4lang6Object4hashEv", 4, "java.lang.Object.hash()"},
  };
  if (options == 0) {
    ++plain_calls;
    style_at_plain_call = demangle_current_style;
    // What the real entry does with demangling switched off: a plain copy.
    return demangle_current_style == DEMANGLE_STYLE_NONE ? strdup(name) : nullptr;
  }
  for (const known &k : table)
    if (std::strcmp(k.mangled, name) == 0 && k.options == options) return strdup(k.demangled);
  return nullptr;
}

// Patterns, nodes and their tables live for the whole run in the linker; a
// test gives back what it built so that leak checking sees real leaks only.
void free_head(elf_version_pattern_head &head) {
  for (elf_version_pattern *p = head.list, *next; p != nullptr; p = next) {
    next = p->next;
    std::free(p);
  }
  if (head.htab != nullptr) hashtab_delete(head.htab);
  head = {};
}

void free_node(elf_version_node *n) {
  free_head(n->globals);
  free_head(n->locals);
  for (elf_version_dep *d = n->deps, *next; d != nullptr; d = next) {
    next = d->next;
    std::free(d);
  }
  std::free(n);
}

void free_version_list() {
  for (elf_version_node *n = link_info.version_info, *next; n != nullptr; n = next) {
    next = n->next;
    free_node(n);
  }
  link_info.version_info = nullptr;
}

class Vers : public ::testing::Test {
protected:
  void SetUp() override {
    qk_settings_init(nullptr);
    program_name = "qk";
    version_index = 0;
    saved_demangler = zorv_set_demangler(fake_demangler);
    plain_calls = 0;
  }
  void TearDown() override {
    zorv_set_demangler(saved_demangler);
    free_version_list();
    if (link_info.dynamic_list != nullptr) {
      free_head(link_info.dynamic_list->head);
      std::free(link_info.dynamic_list);
      link_info.dynamic_list = nullptr;
    }
    for (elf_version_pattern_head &head : heads)
      free_head(head);
  }

  // Builds a list as the grammar does: each pattern in front of the last.
  struct pattern_case {
    const char *text;
    const char *lang;
    bool literal;
  };
  static elf_version_pattern *list_of(std::initializer_list<pattern_case> specs) {
    elf_version_pattern *list = nullptr;
    for (const pattern_case &s : specs)
      list = lang_new_vers_pattern(list, s.text, s.lang, s.literal);
    return list;
  }
  // A head that the test owns.
  elf_version_pattern_head &head_of(elf_version_pattern *list) {
    heads.push_back({});
    heads.back().list = list;
    return heads.back();
  }
  static std::vector<std::string> texts(const elf_version_pattern *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next)
      out.push_back(std::string(list->pattern) + "/" + std::to_string(list->mask));
    return out;
  }
  // Every pattern of `head` that matches `name`, in the order the matcher
  // gives them when called again with the previous match.
  static std::vector<std::string> matches(elf_version_pattern_head *head, const char *name) {
    std::vector<std::string> out;
    elf_version_pattern *m = nullptr;
    while ((m = lang_vers_match(head, m, name)) != nullptr) {
      out.push_back(std::string(m->pattern) + "/" + std::to_string(m->mask));
      if (out.size() > 20) break; // a matcher that loops
    }
    return out;
  }
  // Registers a node; null when registration refused (and freed) it.
  static elf_version_node *node(const char *name, elf_version_pattern *globals,
                                elf_version_pattern *locals, elf_version_dep *deps = nullptr) {
    elf_version_node *n = lang_new_vers_node(globals, locals);
    lang_register_vers_node(name, n, deps);
    for (const elf_version_node *t = link_info.version_info; t != nullptr; t = t->next)
      if (t == n) return n;
    return nullptr;
  }
  static std::vector<std::string> registered() {
    std::vector<std::string> out;
    for (const elf_version_node *n = link_info.version_info; n != nullptr; n = n->next)
      out.push_back(std::string(n->name) + "=" + std::to_string(n->vernum));
    return out;
  }

  zorv_demangler_type saved_demangler = nullptr;
  std::deque<elf_version_pattern_head> heads;
};

TEST_F(Vers, NewPattern) {
  struct pattern_case {
    const char *text;
    const char *lang;
    bool literal;
    const char *stored;
    bool stored_literal;
    unsigned mask;
    const char *message;
  };
  const pattern_case cases[] = {
      {"foo", nullptr, false, "foo", true, vers_lang_c, ""},
      {"foo*", nullptr, false, "foo*", false, vers_lang_c, ""},
      {"f?o", "C", false, "f?o", false, vers_lang_c, ""},
      {"f[ab]", "c", false, "f[ab]", false, vers_lang_c, ""},
      // Escapes without a wildcard leave an exact name without backslashes.
      {"foo\\*bar", nullptr, false, "foo*bar", true, vers_lang_c, ""},
      {"a\\[b\\?", nullptr, false, "a[b?", true, vers_lang_c, ""},
      // One unescaped wildcard keeps the whole text as it is.
      {"a\\*b*", nullptr, false, "a\\*b*", false, vers_lang_c, ""},
      // A quoted name is exact whatever it holds.
      {"ns::f*", "C++", true, "ns::f*", true, vers_lang_cplusplus, ""},
      {"ns::*", "C++", false, "ns::*", false, vers_lang_cplusplus, ""},
      {"java.*", "Java", false, "java.*", false, vers_lang_java, ""},
      {"foo", "Fortran", false, "foo", true, vers_lang_c,
       "qk: unknown language `Fortran' in version information\n"},
      // Only the name of C is taken in any case.
      {"foo", "java", false, "foo", true, vers_lang_c,
       "qk: unknown language `java' in version information\n"},
  };
  for (const pattern_case &c : cases) {
    SCOPED_TRACE(c.text);
    elf_version_pattern previous{};
    testing::internal::CaptureStderr();
    elf_version_pattern *p = lang_new_vers_pattern(&previous, c.text, c.lang, c.literal);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(p->next, &previous);
    EXPECT_STREQ(p->pattern, c.stored);
    EXPECT_EQ(p->literal, c.stored_literal);
    EXPECT_EQ(p->mask, c.mask);
    EXPECT_EQ(p->symver, 0u);
    std::free(p);
  }
  // The unknown language fails the link at its end.
  EXPECT_FALSE(config.make_executable);
}

elf_version_pattern *mark_symver(elf_version_pattern *p) {
  p->symver = 1;
  return p;
}

TEST_F(Vers, NewPatternGoesThroughTheEmulationHook) {
  const qk_emulation_type *saved = qk_current_emulation;
  qk_emulation_type with_hook = *saved;
  with_hook.new_vers_pattern = mark_symver;
  qk_current_emulation = &with_hook;
  elf_version_pattern *p = lang_new_vers_pattern(nullptr, "foo@@V1", nullptr, false);
  qk_current_emulation = saved;
  EXPECT_EQ(p->symver, 1u);
  std::free(p);
}

TEST_F(Vers, FinalizeSplitsLiteralsFromWildcards) {
  elf_version_pattern_head &head =
      head_of(list_of({{"a", nullptr, false},
                       {"x*", nullptr, false},
                       {"b", nullptr, false},
                       {"a", "C++", true},
                       {"a", nullptr, true}, // the same text and language as the first
                       {"y*", nullptr, false},
                       {"a", "Java", false}}));
  lang_finalize_version_expr_head(&head);
  // Literals first, those of one text together and the second C "a" gone;
  // then the wildcards; both in list (newest first) order.
  EXPECT_EQ(texts(head.list),
            (std::vector<std::string>{"a/4", "a/1", "a/2", "b/1", "y*/1", "x*/1"}));
  ASSERT_NE(head.remaining, nullptr);
  EXPECT_STREQ(head.remaining->pattern, "y*");
  EXPECT_EQ(head.mask, vers_lang_c | vers_lang_cplusplus | vers_lang_java);
  ASSERT_NE(head.htab, nullptr);
  // A second pass over a prepared list changes nothing.
  lang_finalize_version_expr_head(&head);
  EXPECT_EQ(texts(head.list),
            (std::vector<std::string>{"a/4", "a/1", "a/2", "b/1", "y*/1", "x*/1"}));
  // "a" does not demangle, so it is its own C++ and Java form too.
  EXPECT_EQ(matches(&head, "a"), (std::vector<std::string>{"a/1", "a/2", "a/4"}));

  // Only wildcards: no table, the whole list is the remainder.
  elf_version_pattern_head &wild = head_of(list_of({{"x*", nullptr, false}, {"y*", "C++", false}}));
  lang_finalize_version_expr_head(&wild);
  EXPECT_EQ(wild.htab, nullptr);
  EXPECT_EQ(wild.remaining, wild.list);
  EXPECT_EQ(wild.mask, vers_lang_c | vers_lang_cplusplus);

  elf_version_pattern_head &empty = head_of(nullptr);
  lang_finalize_version_expr_head(&empty);
  EXPECT_EQ(empty.list, nullptr);
  EXPECT_EQ(empty.remaining, nullptr);
  EXPECT_EQ(empty.mask, 0u);
}

TEST_F(Vers, FinalizeKeepsEveryNameOfALargeList) {
  // Well beyond the table's first size: it has to grow as names arrive.
  std::vector<std::string> names;
  for (int i = 0; i < 500; ++i)
    names.push_back("sym" + std::to_string(i));
  elf_version_pattern_head &head = head_of(nullptr);
  for (const std::string &n : names)
    head.list = lang_new_vers_pattern(head.list, n.c_str(), nullptr, false);
  for (const std::string &n : names) // every name again: all duplicates
    head.list = lang_new_vers_pattern(head.list, n.c_str(), nullptr, false);
  lang_finalize_version_expr_head(&head);
  EXPECT_EQ(texts(head.list).size(), names.size());
  for (const std::string &n : names)
    EXPECT_EQ(matches(&head, n.c_str()), std::vector<std::string>{n + "/1"}) << n;
  EXPECT_TRUE(matches(&head, "sym500").empty());
}

TEST_F(Vers, MatchGivesEveryMatchInOrder) {
  elf_version_pattern_head &head = head_of(list_of({{"ns::f(int)", "C++", true},
                                                    {"_ZN2ns1fEi", nullptr, false},
                                                    {"foo", nullptr, false},
                                                    {"f*", nullptr, false},
                                                    {"ns::*", "C++", false},
                                                    {"_Z*", nullptr, false},
                                                    {"java.lang.*", "Java", false}}));
  lang_finalize_version_expr_head(&head);
  struct match_case {
    const char *symbol;
    std::vector<std::string> expected;
  };
  const match_case cases[] = {
      // The C form, then the C++ form through the table; then the wildcards
      // in list order, each against the form of its own language.
      {"_ZN2ns1fEi", {"_ZN2ns1fEi/1", "ns::f(int)/2", "_Z*/1", "ns::*/2"}},
      {"_ZN2ns1gEv", {"_Z*/1", "ns::*/2"}},
      {"foo", {"foo/1", "f*/1"}},
      {"fob", {"f*/1"}},
      {"_ZN4java4lang6Object4hashEv", {"java.lang.*/4", "_Z*/1"}},
      {"bar", {}},
  };
  for (const match_case &c : cases)
    EXPECT_EQ(matches(&head, c.symbol), c.expected) << c.symbol;
}

TEST_F(Vers, StarMatchesAtOnceAfterEarlierPatterns) {
  // A local list "local: foo; *; bar*;" as written.
  elf_version_pattern_head &head =
      head_of(list_of({{"foo", nullptr, false}, {"*", nullptr, false}, {"bar*", nullptr, false}}));
  lang_finalize_version_expr_head(&head);
  EXPECT_EQ(matches(&head, "foo"), (std::vector<std::string>{"foo/1", "*/1"}));
  EXPECT_EQ(matches(&head, "barx"), (std::vector<std::string>{"bar*/1", "*/1"}));
  EXPECT_EQ(matches(&head, "_ZN2ns1fEi"), (std::vector<std::string>{"*/1"}));
}

TEST_F(Vers, MatchSwitchesDemanglingOffForThePlainForm) {
  demangle_set_style(DEMANGLE_STYLE_ITANIUM);
  elf_version_pattern_head &head = head_of(list_of({{"foo", nullptr, false}}));
  lang_finalize_version_expr_head(&head);
  style_at_plain_call = DEMANGLE_STYLE_AUTO;
  EXPECT_EQ(matches(&head, "foo"), std::vector<std::string>{"foo/1"});
  EXPECT_GT(plain_calls, 0);
  EXPECT_EQ(style_at_plain_call, DEMANGLE_STYLE_NONE);
  EXPECT_EQ(demangle_current_style, DEMANGLE_STYLE_ITANIUM);
  demangle_set_style(DEMANGLE_STYLE_AUTO);
}

TEST_F(Vers, RegisterNodes) {
  struct register_case {
    const char *name;
    std::vector<const char *> globals;
    std::vector<const char *> locals;
    const char *message;
  };
  struct script_case {
    const char *what;
    std::vector<register_case> nodes;
    std::vector<std::string> registered;
  };
  const script_case cases[] = {
      {"numbered in order", {{"V1", {"a"}, {}, ""}, {"V2", {"b"}, {"*"}, ""}}, {"V1=1", "V2=2"}},
      {"duplicate tag is still registered",
       {{"V1", {"a"}, {}, ""}, {"V1", {"b"}, {}, "qk: duplicate version tag `V1'\n"}},
       {"V1=1", "V1=2"}},
      {"anonymous node alone", {{nullptr, {"a"}, {"*"}, ""}}, {"=0"}},
      {"anonymous then named",
       {{"", {"a"}, {}, ""},
        {"V1",
         {"b"},
         {},
         "qk: anonymous version tag cannot be combined with other version tags\n"}},
       {"=0"}},
      {"named then anonymous",
       {{"V1", {"a"}, {}, ""},
        {nullptr,
         {"b"},
         {},
         "qk: anonymous version tag cannot be combined with other version tags\n"}},
       {"V1=1"}},
      {"global in one node, local in another",
       {{"V1", {"foo"}, {}, ""},
        {"V2", {}, {"foo"}, "qk: duplicate expression `foo' in version information\n"}},
       {"V1=1", "V2=2"}},
      {"local first, then global",
       {{"V1", {}, {"f*"}, ""},
        {"V2", {"f*"}, {}, "qk: duplicate expression `f*' in version information\n"}},
       {"V1=1", "V2=2"}},
      {"the same name in two global lists",
       {{"V1", {"foo"}, {}, ""}, {"V2", {"foo"}, {}, ""}},
       {"V1=1", "V2=2"}},
      {"a wildcard and a literal of the same text",
       {{"V1", {"foo\\*"}, {}, ""}, {"V2", {}, {"foo*"}, ""}},
       {"V1=1", "V2=2"}},
  };
  for (const script_case &c : cases) {
    SCOPED_TRACE(c.what);
    free_version_list();
    version_index = 0;
    for (const register_case &r : c.nodes) {
      elf_version_pattern *globals = nullptr;
      elf_version_pattern *locals = nullptr;
      for (const char *g : r.globals)
        globals = lang_new_vers_pattern(globals, g, nullptr, false);
      for (const char *l : r.locals)
        locals = lang_new_vers_pattern(locals, l, nullptr, false);
      testing::internal::CaptureStderr();
      node(r.name, globals, locals);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
    }
    EXPECT_EQ(registered(), c.registered);
  }
}

TEST_F(Vers, DuplicatesOnlyWithinOneLanguage) {
  node("V1", list_of({{"foo", "C++", true}}), nullptr);
  testing::internal::CaptureStderr();
  node("V2", nullptr, list_of({{"foo", nullptr, false}, {"ns::*", "C++", false}}));
  node("V3", list_of({{"ns::*", nullptr, false}}), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  node("V4", list_of({{"ns::*", "C++", false}}), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qk: duplicate expression `ns::*' in version information\n");
}

TEST_F(Vers, NewNodeAndRegisteredFields) {
  elf_version_pattern *g = list_of({{"a", nullptr, false}, {"b*", nullptr, false}});
  elf_version_node *n = lang_new_vers_node(g, nullptr);
  EXPECT_EQ(n->name_indx, UINT32_MAX);
  EXPECT_EQ(n->match, &lang_vers_match);
  EXPECT_EQ(n->globals.list, g);
  EXPECT_EQ(n->next, nullptr);
  EXPECT_FALSE(n->used);
  lang_register_vers_node("V1", n, nullptr);
  // Registration prepared both heads for matching.
  EXPECT_NE(n->globals.htab, nullptr);
  ASSERT_NE(n->globals.remaining, nullptr);
  EXPECT_STREQ(n->globals.remaining->pattern, "b*");
  EXPECT_EQ(n->locals.list, nullptr);
  EXPECT_EQ(n->match(&n->globals, nullptr, "a"), n->globals.list);
  EXPECT_EQ(link_info.version_info, n);
  EXPECT_EQ(version_index, 1u);
}

TEST_F(Vers, Dependencies) {
  elf_version_node *v1 = node("V1", list_of({{"a", nullptr, false}}), nullptr);
  elf_version_node *v2 = node("V2", list_of({{"b", nullptr, false}}), nullptr);
  testing::internal::CaptureStderr();
  elf_version_dep *deps = lang_add_vers_depend(nullptr, "V1");
  deps = lang_add_vers_depend(deps, "V9");
  deps = lang_add_vers_depend(deps, "V2");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qk: unable to find version dependency `V9'\n");
  // Each new dependency goes in front.
  ASSERT_NE(deps, nullptr);
  EXPECT_EQ(deps->version_needed, v2);
  ASSERT_NE(deps->next, nullptr);
  EXPECT_EQ(deps->next->version_needed, nullptr);
  ASSERT_NE(deps->next->next, nullptr);
  EXPECT_EQ(deps->next->next->version_needed, v1);
  EXPECT_EQ(deps->next->next->next, nullptr);
  elf_version_node *v3 = node("V3", nullptr, list_of({{"*", nullptr, false}}), deps);
  EXPECT_EQ(v3->deps, deps);
  EXPECT_EQ(v3->vernum, 3u);
  EXPECT_FALSE(config.make_executable);
}

TEST_F(Vers, DynamicLists) {
  EXPECT_EQ(current_dynamic_list_p, &link_info.dynamic_list);
  lang_append_dynamic_list(&link_info.dynamic_list, list_of({{"foo", nullptr, false}}));
  ASSERT_NE(link_info.dynamic_list, nullptr);
  EXPECT_EQ(link_info.dynamic_list->match, &lang_vers_match);
  lang_append_dynamic_list(&link_info.dynamic_list,
                           list_of({{"bar", nullptr, false}, {"baz*", nullptr, false}}));
  lang_append_dynamic_list_cpp_typeinfo();
  lang_append_dynamic_list_cpp_new();
  // Later patterns in front; each helper's first name first.
  EXPECT_EQ(texts(link_info.dynamic_list->head.list),
            (std::vector<std::string>{"operator delete*/2", "operator new*/2", "typeinfo for*/2",
                                      "typeinfo name for*/2", "baz*/1", "bar/1", "foo/1"}));
  for (const elf_version_pattern *p = link_info.dynamic_list->head.list; p != nullptr; p = p->next)
    if (p->mask == vers_lang_cplusplus) EXPECT_FALSE(p->literal) << p->pattern;

  // Once finalized by the link driver, it matches through its own function.
  zorv_elf_dynamic_list *d = link_info.dynamic_list;
  lang_finalize_version_expr_head(&d->head);
  EXPECT_EQ(matches(&d->head, "_ZTI3Foo"), std::vector<std::string>{"typeinfo for*/2"});
  EXPECT_EQ(matches(&d->head, "_ZdlPv"), std::vector<std::string>{"operator delete*/2"});
  EXPECT_EQ(matches(&d->head, "bar"), std::vector<std::string>{"bar/1"});
  EXPECT_TRUE(matches(&d->head, "qux").empty());
}

TEST_F(Vers, HashFunctionsCompareTexts) {
  elf_version_pattern a{}, b{}, c{};
  std::string same = "name";
  a.pattern = "name";
  b.pattern = same.c_str();
  c.pattern = "other";
  EXPECT_EQ(version_expr_head_hash(&a), version_expr_head_hash(&b));
  EXPECT_NE(version_expr_head_eq(&a, &b), 0);
  EXPECT_EQ(version_expr_head_eq(&a, &c), 0);
}

// Version scripts and dynamic lists as the options read them: text through
// the grammar into registered nodes, then the ELF linker's question "which
// version does this symbol get, and is it hidden".
class VersScript : public Vers {
protected:
  static void parse(const char *text, parser_input_type form) {
    qklex_redirect_to_string(text, "version script", 1);
    parser_input = form;
    yyparse();
  }
};

TEST_F(VersScript, SymbolsGetTheirVersions) {
  testing::internal::CaptureStderr();
  parse("VERS_1 {\n"
        "  global: foo; extern \"C++\" { \"ns::f(int)\"; ns::g*; };\n"
        "  local: *;\n"
        "};\n"
        "VERS_2 { global: bar\\*baz; } VERS_1;\n",
        input_version_script);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(registered(), (std::vector<std::string>{"VERS_1=1", "VERS_2=2"}));
  elf_version_node *v1 = link_info.version_info;
  elf_version_node *v2 = v1->next;
  ASSERT_NE(v2->deps, nullptr);
  EXPECT_EQ(v2->deps->version_needed, v1);

  struct symbol_case {
    const char *symbol;
    const elf_version_node *version;
    bool hide;
  };
  const symbol_case cases[] = {
      {"foo", v1, false},
      {"_ZN2ns1fEi", v1, false}, // the quoted C++ name, through the table
      {"_ZN2ns1gEv", v1, false}, // a C++ wildcard
      {"bar*baz", v2, false},    // an escaped star is part of the name
      {"barXbaz", v1, true},     // only "local: *" is left
      {"ns::f(int)", v1, false}, // a name that does not demangle is its own C++ form
  };
  for (const symbol_case &c : cases) {
    bool hide = !c.hide;
    EXPECT_EQ(zorv_find_version_for_symbol(link_info.version_info, c.symbol, &hide), c.version)
        << c.symbol;
    EXPECT_EQ(hide, c.hide) << c.symbol;
  }
}

TEST_F(VersScript, ScriptErrorsAreReportedAndTheLinkFails) {
  struct error_case {
    const char *text;
    const char *message;
  };
  const error_case cases[] = {
      {"V1 { a; }; V1 { b; };", "qk: duplicate version tag `V1'\n"},
      {"{ a; }; V1 { b; };",
       "qk: anonymous version tag cannot be combined with other version tags\n"},
      {"V1 { b; }; { a; };",
       "qk: anonymous version tag cannot be combined with other version tags\n"},
      {"V1 { global: foo; }; V2 { local: foo; };",
       "qk: duplicate expression `foo' in version information\n"},
      {"V1 { a; } V0;", "qk: unable to find version dependency `V0'\n"},
      {"V1 { extern \"Fortran\" { a; }; };",
       "qk: unknown language `Fortran' in version information\n"},
  };
  for (const error_case &c : cases) {
    SCOPED_TRACE(c.text);
    free_version_list();
    version_index = 0;
    config.make_executable = true;
    testing::internal::CaptureStderr();
    parse(c.text, input_version_script);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_FALSE(config.make_executable);
  }
}

TEST_F(VersScript, DynamicListFile) {
  parse("{ foo; extern \"C++\" { \"typeinfo for Foo\"; }; };\n{ bar*; };", input_dynamic_list);
  ASSERT_NE(link_info.dynamic_list, nullptr);
  // Each node's patterns go in front of the earlier ones.
  EXPECT_EQ(texts(link_info.dynamic_list->head.list),
            (std::vector<std::string>{"bar*/1", "typeinfo for Foo/2", "foo/1"}));
  zorv_elf_dynamic_list *d = link_info.dynamic_list;
  lang_finalize_version_expr_head(&d->head);
  EXPECT_EQ(matches(&d->head, "_ZTI3Foo"), std::vector<std::string>{"typeinfo for Foo/2"});
  EXPECT_EQ(matches(&d->head, "barx"), std::vector<std::string>{"bar*/1"});
}

} // namespace
