// Input files and loading: the statements the options and scripts make,
// and the walk that opens and loads them (groups rescanned, archives
// searched, files that are scripts read in their place, files that wildcard
// rules name opened, missing files reported before the run stops).
#include "linker/qkinput.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "input_fixture.h"
#include "linker/qkbuild.h"
#include "linker/qkelf.h"
#include "linker/qkmain.h"

namespace {

using input_fixture::LinkTest;
using input_fixture::write_file;

// TearDown() clears the globals that single tests set here before the base class does its own
// work. Several tests call TearDown() and SetUp() at the top of a loop, so each round begins with
// fresh link state even though the framework has already set the fixture up once.
class InputLoading : public LinkTest {
protected:
  void TearDown() override {
    qk_sysroot = nullptr;
    // A test points this at an entry that lives inside its loop body, so leaving it set would let
    // a later load follow a pointer to a dead object.
    exclude_libs_list = nullptr;
    LinkTest::TearDown();
  }

  lang_input_statement_type *add(const std::string &name,
                                 lang_input_file_enum kind = lang_input_file_is_file_enum) {
    return lang_add_input_file(keep(name), kind, nullptr);
  }

  // The walk begins at the head of the root list and follows the links as they are, so statements
  // that a script adds after the current one during loading are reached as well.
  void load_all() { open_input_files(root_statement_list.head, nullptr, open_input_normal); }

  // The kinds and names of the input statements of the root list, in order.
  static std::vector<std::string> root_inputs() {
    std::vector<std::string> names;
    // Only the root list is walked, not the children of a group. Input statements without a symbol
    // name are passed over.
    for (lang_statement_union_type *s = root_statement_list.head; s != nullptr; s = s->header.next)
      if (s->header.kind == lang_input_statement_enum && s->input_statement.local_sym_name)
        names.push_back(s->input_statement.local_sym_name);
    return names;
  }
};

TEST_F(InputLoading, StatementKinds) {
  // The -l rows show how the name is split. A leading colon asks for an exact file name, so
  // ":libm.so.6" is opened as libm.so.6 with full_name set, but a colon alone is an ordinary name.
  // The symbol name keeps the "-l" spelling in each of them.
  struct {
    const char *name;
    lang_input_file_enum kind;
    const char *filename;
    const char *local_sym_name;
    bool maybe_archive, full_name, search_dirs, just_syms, real;
  } cases[] = {
      {"m", lang_input_file_is_l_enum, "m", "-lm", true, false, true, false, true},
      {":libm.so.6", lang_input_file_is_l_enum, "libm.so.6", "-l:libm.so.6", true, true, true,
       false, true},
      {":", lang_input_file_is_l_enum, ":", "-l:", true, false, true, false, true},
      {"syms.o", lang_input_file_is_symbols_only_enum, "syms.o", "syms.o", false, false, false,
       true, true},
      {"mark", lang_input_file_is_marker_enum, "mark", "mark", false, false, true, false, false},
      {"fake", lang_input_file_is_fake_enum, "fake", "fake", false, false, false, false, false},
      {"s.o", lang_input_file_is_search_file_enum, "s.o", "s.o", false, false, true, false, true},
      {"f.o", lang_input_file_is_file_enum, "f.o", "f.o", false, false, false, false, true},
  };
  // A statement takes the flags in force when it is made, so these are set before the loop and
  // expected on every kind.
  input_flags.whole_archive = 1;
  input_flags.as_needed = 1;
  for (const auto &c : cases) {
    lang_input_statement_type *p = lang_add_input_file(c.name, c.kind, "tgt");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->filename, c.filename) << c.name;
    EXPECT_STREQ(p->local_sym_name, c.local_sym_name) << c.name;
    EXPECT_EQ(p->flags.maybe_archive, c.maybe_archive) << c.name;
    EXPECT_EQ(p->flags.full_name_provided, c.full_name) << c.name;
    EXPECT_EQ(p->flags.search_dirs, c.search_dirs) << c.name;
    EXPECT_EQ(p->flags.just_syms, c.just_syms) << c.name;
    EXPECT_EQ(p->flags.real, c.real) << c.name;
    EXPECT_TRUE(p->flags.whole_archive && p->flags.as_needed) << c.name;
    EXPECT_STREQ(p->target, "tgt");
    EXPECT_EQ(*input_statement_chain.tail, nullptr);
    // The chain's tail must refer to the link inside the newest statement, or the next append
    // would go astray. This holds for the marker and fake kinds too, although they are not real
    // files. The casts let pointers of different types be compared as addresses.
    EXPECT_EQ(reinterpret_cast<char *>(input_statement_chain.tail),
              reinterpret_cast<char *>(&p->next_real_file));
  }
}

TEST_F(InputLoading, ExtraSearchPathIsTheNamingScriptsDirectory) {
  // The directory is cut from the path of the script that names the file, without trailing
  // slashes, so "/a/b//list.t" gives "/a/b". A script name without a directory gives ".", and an
  // absolute file name needs no extra path.
  struct {
    const char *script;
    const char *name;
    const char *extra; // null: none
  } cases[] = {
      {"/a/b/list.t", "x.o", "/a/b"}, {"/a/b//list.t", "x.o", "/a/b"},    {"list.t", "x.o", "."},
      {"/list.t", "x.o", "."},        {"/a/b/list.t", "/abs.o", nullptr},
  };
  for (const auto &c : cases) {
    lang_input_statement_type *p =
        new_input_statement(c.name, lang_input_file_is_search_file_enum, nullptr, c.script);
    if (c.extra == nullptr)
      EXPECT_EQ(p->extra_search_path, nullptr) << c.script;
    else
      EXPECT_STREQ(p->extra_search_path, c.extra) << c.script;
  }
}

TEST_F(InputLoading, SysrootPrefixedNamesAndRemovedInputs) {
  qk_sysroot = "/sr";
  input_flags.sysrooted = 1;
  // Both spellings of the prefix are replaced by the sysroot. Only the new statement loses the
  // sysrooted flag; the global one stays set for the inputs that follow.
  for (const char *name : {"=/usr/lib/crt1.o", "$SYSROOT/usr/lib/crt1.o"}) {
    lang_input_statement_type *p = lang_add_input_file(name, lang_input_file_is_file_enum, nullptr);
    EXPECT_STREQ(p->filename, "/sr/usr/lib/crt1.o");
    EXPECT_FALSE(p->flags.sysrooted) << "the name holds the sysroot already";
    EXPECT_TRUE(input_flags.sysrooted);
  }

  // An input remapped to /dev/null is dropped: no statement is made, the list's tail does not
  // move, and the caller gets null. Code that uses the returned statement has to allow for that.
  qkfile_add_remap("*.tmp", "/dev/null");
  lang_statement_union_type **tail = current_statement_list->tail;
  EXPECT_EQ(lang_add_input_file("drop.tmp", lang_input_file_is_file_enum, nullptr), nullptr);
  EXPECT_EQ(current_statement_list->tail, tail);
}

// lib1.a's a1.o needs b1 from lib2.a, whose b1.o needs a2 from lib1.a: only
// a group finds a2.
TEST_F(InputLoading, GroupRescansArchivesUntilNothingNewIsNeeded) {
  // On the first pass main.o pulls in a1.o, which needs b1, and lib2.a supplies b1.o, which needs
  // a2. By then lib1.a has been passed, so a2.o is found only when a group goes round again.
  for (bool grouped : {true, false}) {
    SCOPED_TRACE(grouped ? "group" : "no group");
    TearDown();
    SetUp();
    open_output();
    std::string main_o = object("main.o", ".globl _start\n_start:\n  call a1\n");
    std::string a1 = object("a1.o", ".globl a1\na1:\n  call b1\n");
    std::string a2 = object("a2.o", ".globl a2\na2:\n  ret\n");
    std::string b1 = object("b1.o", ".globl b1\nb1:\n  call a2\n");
    std::string lib1 = archive("lib1.a", {a1, a2});
    std::string lib2 = archive("lib2.a", {b1});
    add(main_o);
    if (grouped) lang_enter_group();
    add(lib1);
    add(lib2);
    if (grouped) lang_leave_group();
    load_all();
    EXPECT_EQ(symbol_type("a1"), zorv_link_hash_defined);
    EXPECT_EQ(symbol_type("b1"), zorv_link_hash_defined);
    EXPECT_EQ(symbol_type("a2"), grouped ? zorv_link_hash_defined : zorv_link_hash_undefined);
    // Members are loaded once each, in the order they were needed.
    std::vector<std::string> expected = {main_o, "a1.o", "b1.o"};
    if (grouped) expected.push_back("a2.o");
    EXPECT_EQ(loaded_names(), expected);
  }
}

TEST_F(InputLoading, WholeArchiveLoadsEveryMember) {
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole" : "searched");
    TearDown();
    SetUp();
    open_output();
    std::string m1 = object("m1.o", ".globl m1\nm1:\n  ret\n");
    std::string m2 = object("m2.o", ".globl m2\nm2:\n  ret\n");
    std::string lib = archive("libw.a", {m1, m2});
    // The flag must be set before add(), which copies it into the statement. In the searched round
    // nothing refers to m1 or m2, so no member is taken and -1 is expected, not the undefined
    // type. The archive still counts as loaded.
    input_flags.whole_archive = whole;
    lang_input_statement_type *entry = add(lib);
    load_all();
    EXPECT_TRUE(entry->flags.loaded);
    int expected = whole ? zorv_link_hash_defined : -1;
    EXPECT_EQ(symbol_type("m1"), expected);
    EXPECT_EQ(symbol_type("m2"), expected);
  }
}

TEST_F(InputLoading, InputScriptNamingFilesLoadsThemInItsPlace) {
  open_output();
  object("lists/a.o", ".globl a\na:\n  ret\n");
  object("lists/b.o", ".globl b\nb:\n  ret\n");
  std::string c = object("c.o", ".globl c\nc:\n  ret\n");
  std::string list = path("lists/list");
  // The names are relative and the objects lie beside the script in lists/, so they are found
  // through the directory of the script that names them. Their statements are put right after the
  // script's own, ahead of c.o, and the script itself has no opened object.
  write_file(list, "/* names two objects */\nINPUT(a.o b.o)\n");
  lang_input_statement_type *script = add(list);
  add(c);
  testing::internal::CaptureStderr();
  load_all();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(script->flags.loaded);
  EXPECT_EQ(script->the_zorv, nullptr);
  std::vector<std::string> expected = {"a.o", "b.o", c};
  EXPECT_EQ(loaded_names(), expected);
  EXPECT_EQ(root_inputs(), (std::vector<std::string>{list, "a.o", "b.o", c}));
  EXPECT_EQ(symbol_type("b"), zorv_link_hash_defined);
}

TEST_F(InputLoading, InputScriptPassesItsAttributesOn) {
  open_output();
  std::string m1 = object("m1.o", ".globl m1\nm1:\n  ret\n");
  std::string m2 = object("m2.o", ".globl m2\nm2:\n  ret\n");
  std::string lib = archive("libw.a", {m1, m2});
  std::string list = path("list");
  write_file(list, "INPUT(" + lib + ")\n");
  // The flag is on only while the script's statement is made. When the script is read later,
  // inside load_all(), the global is already 0, so the archive can get the setting only from that
  // statement.
  input_flags.whole_archive = 1;
  add(list);
  input_flags.whole_archive = 0;
  load_all();
  // The archive named inside takes --whole-archive from the script's
  // statement; the flags in force are back as they were.
  EXPECT_EQ(symbol_type("m1"), zorv_link_hash_defined);
  EXPECT_EQ(symbol_type("m2"), zorv_link_hash_defined);
  EXPECT_FALSE(input_flags.whole_archive);
}

TEST_F(InputLoading, InputScriptWithSectionsWarnsAndGoesToTheEnd) {
  open_output();
  std::string a = object("a.o", ".globl a\na:\n  ret\n");
  std::string script = path("forgot.t");
  write_file(script, "SECTIONS { .text : { *(.text) } }\nINPUT(" + a + ")\n");
  std::string c = object("c.o", ".globl c\nc:\n  ret\n");
  // Unlike a script that only names files, this one contains SECTIONS, so its INPUT is not put in
  // its place: a.o is loaded after c.o even though the script was added first.
  add(script);
  add(c);
  testing::internal::CaptureStderr();
  load_all();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qk: warning: " + script + " contains output sections; did you forget -T?\n");
  // The script's INPUT comes after every statement that was there.
  EXPECT_EQ(loaded_names(), (std::vector<std::string>{c, a}));
}

TEST_F(InputLoading, WildcardRuleNamingOneFileOpensIt) {
  open_output();
  std::string first = object("first.o", ".globl first\nfirst:\n  ret\n");
  std::string named = object("named.o", ".globl named\nnamed:\n  ret\n");
  add(first);
  // The first two names contain wildcard characters and open nothing. The third is the plain path
  // of named.o, so loading makes an input statement for it. The rules are built by hand, and each
  // needs its child list initialised before the walk.
  for (const char *name : {"*.o", "x?.o", named.c_str()}) {
    auto *w = new_stat<lang_wild_statement_type>(lang_wild_statement_enum, current_statement_list);
    lang_list_init(&w->children);
    w->filename = name;
  }
  load_all();
  EXPECT_EQ(loaded_names(), (std::vector<std::string>{first, named}));
  // The new statement follows the last input statement, not the rule.
  EXPECT_EQ(root_inputs(), (std::vector<std::string>{first, named}));
  lang_statement_union_type *s = root_statement_list.head;
  while (s != nullptr && !(s->header.kind == lang_input_statement_enum &&
                           s->input_statement.local_sym_name != nullptr &&
                           first == s->input_statement.local_sym_name))
    s = s->header.next;
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->header.next, nullptr);
  EXPECT_EQ(s->header.next->header.kind, lang_input_statement_enum);
}

TEST_F(InputLoading, ExcludeLibsMarksTheNamedArchivesOnly) {
  // The entry must match the file name up to its .a ending: "libfoo" takes libfoo.a but neither
  // libfoo2.a nor libfoo.a.old. The "lib" prefix is part of the name, so "foo" matches nothing,
  // while ALL matches every archive.
  struct {
    const char *list;
    bool foo, foo2, foo_old;
  } cases[] = {
      {"libfoo", true, false, false}, {"ALL", true, true, true}, {"foo", false, false, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    TearDown();
    SetUp();
    open_output();
    std::string m = object("m.o", ".globl m\nm:\n  ret\n");
    std::string foo = archive("libfoo.a", {m});
    std::string foo2 = archive("libfoo2.a", {m});
    std::string foo_so = archive("libfoo.a.old", {m});
    excluded_lib entry = {nullptr, const_cast<char *>(c.list)};
    exclude_libs_list = &entry;
    lang_input_statement_type *a = add(foo);
    lang_input_statement_type *b = add(foo2);
    lang_input_statement_type *d = add(foo_so);
    load_all();
    EXPECT_EQ(a->the_zorv->no_export, c.foo);
    EXPECT_EQ(b->the_zorv->no_export, c.foo2);
    EXPECT_EQ(d->the_zorv->no_export, c.foo_old);
  }
}

TEST_F(InputLoading, ExcludedSectionsAreDiscardedOutsideRelocatableLinks) {
  for (bool relocatable : {false, true}) {
    SCOPED_TRACE(relocatable ? "relocatable" : "final");
    TearDown();
    SetUp();
    open_output();
    std::string obj = object("e.o", ".section .drop,\"e\"\n.byte 1\n.text\nret\n");
    // The output type has to be set before loading, because that is when an excluded section is
    // sent to the absolute section, which marks it as discarded. A relocatable link keeps the
    // section.
    if (relocatable) link_info.output_type = zorv_link_output_relocatable;
    lang_input_statement_type *entry = add(obj);
    load_all();
    asection *drop = zorv_get_section_by_name(entry->the_zorv, ".drop");
    ASSERT_NE(drop, nullptr);
    EXPECT_EQ(drop->output_section == zorv_abs_section_ptr, !relocatable);
    // The opened file points back to its statement, and the list of input files starts with it,
    // since it is the only one loaded.
    EXPECT_EQ(entry->the_zorv->usrdata, entry);
    EXPECT_EQ(link_info.input_zorvs, entry->the_zorv);
  }
}

TEST_F(InputLoading, TraceNamesEachFileLoaded) {
  open_output();
  std::string a = object("a.o", ".globl a\na:\n  ret\n");
  trace_files = 1;
  add(a);
  testing::internal::CaptureStdout();
  load_all();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), a + "\n");
}

TEST_F(InputLoading, EveryMissingFileIsReportedBeforeTheRunStops) {
  open_output();
  add(path("missing1.o"));
  lang_enter_group();
  add(path("missing2.o"));
  lang_leave_group();
  add(path("missing3.o"));
  // Loading goes on past each missing file, also inside a group, and the run ends with code 1 only
  // after the third. The pattern checks that the messages come in the order of the statements.
  EXPECT_EXIT(load_all(), testing::ExitedWithCode(1),
              "cannot find .*missing1.o.*\n.*cannot find .*missing2.o.*\n.*cannot find "
              ".*missing3.o");
}

TEST_F(InputLoading, FileThatIsNeitherObjectNorScriptIsFatal) {
  open_output();
  std::string junk = path("junk.o");
  // The length is given by hand: three control bytes and the fourteen characters after them make
  // 17.
  write_file(junk, std::string("\x7f\x01\x02 not an object", 17));
  add(junk);
  EXPECT_EXIT(load_all(), testing::ExitedWithCode(1), "file not recognized");

  // Without a place for statements a script is no input either.
  std::string script = path("s.t");
  write_file(script, "INPUT(x.o)\n");
  // The null second argument means there is no list to put new statements in, so the script is
  // refused as unrecognized instead of being read.
  lang_input_statement_type *entry = add(script);
  EXPECT_EXIT(load_symbols(entry, nullptr), testing::ExitedWithCode(1),
              "qk: .*s.t: file not recognized: ");
}

} // namespace
