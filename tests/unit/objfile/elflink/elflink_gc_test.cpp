// Section garbage collection: what the roots keep, what relocations, groups,
// __start_/__stop_ references, exported symbols, .eh_frame entries and debug
// information keep alive, the removal messages, a very long chain of
// references, hostile relocation symbols, virtual-table slots and GOT
// offsets from reference counts.
#include "elflink_fixture.h"

#include "objfile/elflink/elflink-gc.h"
#include "objfile/elflink/elflink-relocs.h"

#include "utility/thread-pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace elflink_fixture;

// The front end's printer understands directives (%F, %P) that the
// library's formatter does not: fatal messages are recorded as given, with
// the file they name.
std::vector<std::string> &raw_log() {
  // A function-local static is built on first use and then shared by the whole test process, so a
  // test that compares the log clears it just before the step it watches.
  static std::vector<std::string> log;
  return log;
}
void record_raw(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // Takes the first variadic argument to be a file, whatever the format says. That holds for the
  // formats compared below, because %F and %P take no argument and %pB comes first; the section
  // for a later %pA is not read. A message without a leading file must not be sent through this
  // callback.
  zorv *zfile = va_arg(ap, zorv *);
  va_end(ap);
  // The format is stored unexpanded, followed by a bar and the file's short name, which name_of
  // turns into a dash when the pointer is null.
  raw_log().push_back(std::string(fmt) + "|" + name_of(zfile));
}
// Copying during start-up works because logging_callbacks is defined in the header included above
// and so is initialised first. Just error_printf is replaced: info_printf still goes to the
// formatted link log.
const zorv_link_callbacks raw_callbacks = [] {
  zorv_link_callbacks c = logging_callbacks;
  c.error_printf = record_raw;
  return c;
}();

// Holds what a link merely points at: the directory with the generated objects and the storage
// behind the list of root symbols. Typical use is to build a test_link, load the inputs in link
// order, set the roots, collect, and then read the section flags.
class GcTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the tests need no check of their own
    // for missing tools.
    if (!have_tools()) GTEST_SKIP() << "clang-19, clang++-19 and llvm-mc-19 are needed";
  }
  // The suffix of source_name picks the tool, and the same name decides the path of the object
  // file, so inputs open at the same time need different source names. The first argument is the
  // name that messages show.
  file_handle input(const std::string &name, const std::string &source_name,
                    const std::string &source, const std::string &flags = "") {
    return make_input(dir_, name, source_name, source, flags);
  }
  // Returns void because the ASSERT macros leave the enclosing function with a plain return. The
  // order of the load calls is the order of the inputs in the link.
  static void load(test_link &link, zorv *zfile) {
    ASSERT_NE(zfile, nullptr);
    ASSERT_TRUE(link.add(zfile)) << zorv_error_message(zorv_get_error());
  }
  // Makes `names` the symbol roots (entry, -u names) of the link.
  void roots(test_link &link, const std::vector<std::string> &names) {
    // The chain stores c_str pointers, so the names are copied into the fixture first; the
    // caller's vector is often a temporary that is gone before the collection runs.
    root_names_ = names;
    // The vector gets its final size before any element's address is taken; growing it while
    // linking would move the entries and break the next pointers. Another call replaces the list,
    // so it serves one link at a time.
    root_chain_.assign(names.size(), zorv_sym_chain{});
    for (size_t i = 0; i < names.size(); ++i) {
      root_chain_[i].name = root_names_[i].c_str();
      root_chain_[i].next = i + 1 < names.size() ? &root_chain_[i + 1] : nullptr;
    }
    // Without names the link gets a null list, and nothing is kept on account of a symbol root.
    link.info.gc_sym_list = root_chain_.empty() ? nullptr : &root_chain_[0];
  }
  static asection *section(zorv *zfile, const char *name) {
    asection *s = zorv_get_section_by_name(zfile, name);
    // A missing section is reported here and null is returned, so a misspelt name cannot pass
    // unnoticed in a check that a section was kept.
    EXPECT_NE(s, nullptr) << name;
    return s;
  }
  static bool removed(zorv *zfile, const char *name) {
    asection *s = section(zfile, name);
    // The collector does not unlink a section, it sets SEC_EXCLUDE on it, which is why a removed
    // section can still be found by name. A missing section gives false, on top of the failure
    // that section() has reported.
    return s != nullptr && (s->flags & SEC_EXCLUDE) != 0;
  }
  // The names of the removed sections of a file, in file order.
  static std::vector<std::string> removed_names(zorv *zfile) {
    std::vector<std::string> names;
    for (asection *s = zfile->sections; s != nullptr; s = s->next)
      if ((s->flags & SEC_EXCLUDE) != 0) names.push_back(s->name);
    return names;
  }
  // Calls the ELF collector directly instead of through the target's gc_sections entry;
  // ATargetThatCannotCollectWarnsAndRemovesNothing checks that the two are the same function for
  // the RISC-V target.
  static bool collect(test_link &link) {
    return zorv_elf_gc_sections(link.output.get(), &link.info);
  }
  temp_dir dir_;
  std::vector<std::string> root_names_;
  std::vector<zorv_sym_chain> root_chain_;
};

// ---------------------------------------------------------------------------
// Reachability and the removal messages

const char *const chain_source = R"(
  .globl _start
  .section .text._start,"ax",@progbits
_start:
  call a
  .section .text.a,"ax",@progbits
  .globl a
a:
  call b
  .section .text.b,"ax",@progbits
b:
  ret
  .section .text.c,"ax",@progbits
  .globl c
c:
  call d
  .section .text.d,"ax",@progbits
d:
  ret
  .section .data.empty,"aw",@progbits
)";

// In chain_source _start calls a and a calls b, while c calls d but nobody calls c. The two empty
// sections, .text and .data.empty, go in both rounds, yet they are absent from the expected
// messages even when printing is on.
TEST_F(GcTest, UnreachedSectionsGoAndArePrintedOnlyWhenAskedAndNonEmpty) {
  struct {
    bool print;
    std::vector<std::string> messages;
  } cases[] = {
      {false, {}},
      {true,
       {"removing unused section '.text.c' in file 'in.o'",
        "removing unused section '.text.d' in file 'in.o'"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.print);
    // Link and input are made anew for each round, because a collection leaves its marks and
    // exclusion flags on the sections and symbols.
    test_link link;
    file_handle f = input("in.o", "chain.s", chain_source);
    load(link, f.get());
    roots(link, {"_start"});
    link.info.print_gc_sections = c.print;
    // The capture starts after loading and just before the collection, so that the comparison
    // covers the collector's own messages.
    message_capture messages;
    ASSERT_TRUE(collect(link));
    EXPECT_EQ(messages.messages(), c.messages);
    for (const char *kept : {".text._start", ".text.a", ".text.b"})
      EXPECT_FALSE(removed(f.get(), kept)) << kept;
    // .text.d is reached only from the unreached .text.c; empty sections go
    // silently.
    for (const char *gone : {".text.c", ".text.d", ".data.empty", ".text"})
      EXPECT_TRUE(removed(f.get(), gone)) << gone;
  }
}

TEST_F(GcTest, ATargetThatCannotCollectWarnsAndRemovesNothing) {
  test_link link;
  file_handle f = input("in.o", "chain.s", chain_source);
  load(link, f.get());
  roots(link, {"_start"});

  // A back end that cannot collect: the warning, and nothing goes.
  elf_backend_data backend = *get_elf_backend_data(link.output.get());
  // The change is made to a local copy, since the back-end data and the target vector are shared
  // by everything that uses this target in the process.
  backend.can_gc_sections = 0;
  zorv_target target = *link.output->target;
  // The copied target still points at the original back-end data until this line; without it the
  // cleared flag would not be seen.
  target.backend_data = &backend;
  const zorv_target *saved = link.output->target;
  link.output->target = &target;
  {
    message_capture messages;
    EXPECT_TRUE(collect(link));
    EXPECT_EQ(messages.messages(), std::vector<std::string>{"warning: gc-sections option ignored"});
  }
  // The copies are declared after the link and are destroyed before it, so the output must get its
  // real target back before the test ends.
  link.output->target = saved;
  // The same input loses .text.c and three other sections in the test above, so an empty list
  // shows that the collection stopped before marking or sweeping had any effect.
  EXPECT_TRUE(removed_names(f.get()).empty());

  // The ELF targets carry the collector.
  EXPECT_EQ(riscv_elf64_vec.gc_sections, zorv_elf_gc_sections);
}

// ---------------------------------------------------------------------------
// Roots

struct root_case {
  // Label for the failure trace; the linker never sees it.
  const char *name;
  const char *directive; // declares section .x
  zorv_link_output_type type;
  // Expected both for .x and for the helper section that .x refers to.
  bool kept;
};

// The rows come in contrasts. A note is a root by its type, but not as a member of a group; the R
// flag makes a root of code that would otherwise go; the three array types are roots in a
// relocatable link, whereas in a final link init_array needs something else to keep it, such as a
// KEEP in the script.
const root_case root_cases[] = {
    {"note", ".section .x,\"a\",@note", zorv_link_output_executable, true},
    {"retain", ".section .x,\"axR\",@progbits", zorv_link_output_executable, true},
    {"plain code", ".section .x,\"ax\",@progbits", zorv_link_output_executable, false},
    {"init_array linked", ".section .x,\"aw\",@init_array", zorv_link_output_executable, false},
    {"init_array relocatable", ".section .x,\"aw\",@init_array", zorv_link_output_relocatable,
     true},
    {"fini_array relocatable", ".section .x,\"aw\",@fini_array", zorv_link_output_relocatable,
     true},
    {"preinit_array relocatable", ".section .x,\"aw\",@preinit_array", zorv_link_output_relocatable,
     true},
    {"note in a group", ".section .x,\"aG\",@note,sig,comdat", zorv_link_output_executable, false},
};

TEST_F(GcTest, RootSections) {
  for (const root_case &c : root_cases) {
    SCOPED_TRACE(c.name);
    test_link link(c.type);
    // _start just returns and never mentions .x, so .x can survive only as a root in its own
    // right. The .quad gives .x a relocation, which shows whether the section was really followed
    // or merely left in place.
    std::string source = std::string(".globl _start\n.text\n_start: ret\n") + c.directive +
                         "\n.quad helper\n.section .text.helper,\"ax\",@progbits\nhelper: ret\n";
    file_handle f = input("in.o", "root.s", source);
    load(link, f.get());
    roots(link, {"_start"});
    ASSERT_TRUE(collect(link));
    EXPECT_EQ(!removed(f.get(), ".x"), c.kept);
    // What a root reaches is kept with it.
    EXPECT_EQ(!removed(f.get(), ".text.helper"), c.kept);
    // The symbol root keeps .text whatever becomes of .x, so a row that expects removal cannot
    // pass because everything was removed.
    EXPECT_FALSE(removed(f.get(), ".text"));
  }
}

// Two independent pairs, .text.kept with .text.f and .text.u with .text.g, plus .text.other that
// nothing refers to. Each case roots at most one pair, so a root that kept too much would show up
// in the other.
TEST_F(GcTest, KeptSectionsAndSymbolRootsKeepWhatTheyReach) {
  const char *source = R"(
  .section .text.kept,"ax",@progbits
  call f
  .section .text.f,"ax",@progbits
f:
  ret
  .section .text.u,"ax",@progbits
  .globl u
u:
  call g
  .section .text.g,"ax",@progbits
g:
  ret
  .section .text.other,"ax",@progbits
  ret
)";
  struct {
    bool keep_flag;
    std::vector<std::string> roots;
    std::set<std::string> kept;
  } cases[] = {
      {false, {}, {}},
      {true, {}, {".text.kept", ".text.f"}},
      {false, {"u"}, {".text.u", ".text.g"}},
      // A root name that is not defined keeps nothing.
      {false, {"nowhere"}, {}},
  };
  for (const auto &c : cases) {
    test_link link;
    file_handle f = input("in.o", "keep.s", source);
    load(link, f.get());
    roots(link, c.roots);
    // Sets by hand the flag that a KEEP in a linker script stands for. It must be there before the
    // collection, which takes its roots from the flags.
    if (c.keep_flag) section(f.get(), ".text.kept")->flags |= SEC_KEEP;
    ASSERT_TRUE(collect(link));
    for (const char *name : {".text.kept", ".text.f", ".text.u", ".text.g", ".text.other"})
      EXPECT_EQ(!removed(f.get(), name), c.kept.contains(name)) << name;
  }
}

// ---------------------------------------------------------------------------
// Start and stop symbols

TEST_F(GcTest, StartStopReferencesKeepEverySectionOfThatName) {
  // The reference goes to __start_foo, which none of the inputs defines; after loading it is an
  // undefined symbol in the hash table, and the test turns it into a start symbol by hand.
  const char *user = R"(
  .globl _start
  .text
_start:
  la a0, __start_foo
  ret
)";
  // Used for two inputs, so that there are two sections called foo. Nothing refers to bar, which
  // has to go in all the cases and shows that the rule depends on the section's name.
  const char *piece = R"(
  .section foo,"aw",@progbits
  .quad 1
  .section bar,"aw",@progbits
  .quad 2
)";
  // With start_stop_gc at 0 the one reference keeps foo in both files. At 1 it keeps neither. With
  // a script definition the symbol is followed to its defining section, the foo of p1.o, and the
  // foo of p2.o goes.
  struct {
    int start_stop_gc;
    bool script_defined;
    bool first_kept;
    bool second_kept;
  } cases[] = {
      {0, false, true, true},
      {1, false, false, false},
      // Defined by the script: an ordinary reference to its section.
      {0, true, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.start_stop_gc << c.script_defined);
    test_link link;
    file_handle u = input("user.o", "user.s", user);
    file_handle p1 = input("p1.o", "p1.s", piece);
    file_handle p2 = input("p2.o", "p2.s", piece);
    load(link, u.get());
    load(link, p1.get());
    load(link, p2.get());
    roots(link, {"_start"});
    link.info.start_stop_gc = c.start_stop_gc;

    // What the ELF linker's start/stop definition leaves on the entry.
    elf_link_hash_entry *h = link.lookup("__start_foo");
    ASSERT_NE(h, nullptr);
    asection *first = section(p1.get(), "foo");
    // Loading left the entry undefined. Type, section and value have to be set together, because a
    // defined entry is followed through u.def.
    h->root.type = zorv_link_hash_defined;
    h->root.u.def.section = first;
    h->root.u.def.value = 0;
    h->start_stop = 1;
    h->root.script_defined = c.script_defined;
    // This names the section that the start symbol stands for, next to its ordinary definition;
    // here both are the foo of p1.o, and CollectionIsTheSameOnAnyNumberOfThreads sets them apart.
    h->link_extra.start_stop_section = first;

    ASSERT_TRUE(collect(link));
    EXPECT_EQ(!removed(p1.get(), "foo"), c.first_kept);
    EXPECT_EQ(!removed(p2.get(), "foo"), c.second_kept);
    EXPECT_TRUE(removed(p1.get(), "bar"));
    EXPECT_TRUE(removed(p2.get(), "bar"));
  }
}

// ---------------------------------------------------------------------------
// Groups

TEST_F(GcTest, AGroupIsKeptOrRemovedWhole) {
  // The only reference ever made is to gd in .data.g. Nothing refers to gf, so .text.g can stay
  // only because it shares the group with .data.g.
  const char *source = R"(
  .section .text.g,"axG",@progbits,sig,comdat
  .globl gf
gf:
  ret
  .section .data.g,"awG",@progbits,sig,comdat
  .globl gd
gd:
  .quad 0
)";
  for (const char *reference : {"gd", ""}) {
    SCOPED_TRACE(reference);
    test_link link;
    std::string user = ".globl _start\n.text\n_start:\n";
    // In the round without a name no la is written, and user.o then refers to nothing in g.o.
    if (*reference != '\0') user += std::string("la a0, ") + reference + "\n";
    user += "ret\n";
    file_handle u = input("user.o", "user.s", user);
    file_handle g = input("g.o", "g.s", source);
    load(link, u.get());
    load(link, g.get());
    roots(link, {"_start"});
    ASSERT_TRUE(collect(link));
    bool kept = *reference != '\0';
    EXPECT_EQ(!removed(g.get(), ".text.g"), kept);
    EXPECT_EQ(!removed(g.get(), ".data.g"), kept);
    // The section that describes the group shares the fate of its members, so no group is left
    // without members or the other way round.
    EXPECT_EQ(!removed(g.get(), ".group"), kept);
  }
}

// ---------------------------------------------------------------------------
// Exported symbols

TEST_F(GcTest, ExportedSymbolsKeepTheirSectionsWhereTheyAreExported) {
  // No root names are set in this test, so whatever stays is kept because it is exported. The
  // hidden function is the counterpart: its visibility stops it from being exported, and it goes
  // in all five cases.
  const char *source = R"(
  .section .text.exported,"ax",@progbits
  .globl exported
  .type exported,@function
exported:
  ret
  .section .text.hidden,"ax",@progbits
  .globl hidden_fn
  .hidden hidden_fn
hidden_fn:
  ret
)";
  // A shared library exports its globals and an executable does so with export_dynamic, in both
  // cases given dynamic sections; the last row shows a shared link without them keeping nothing.
  // gc_keep_exported works on its own, even in a static executable.
  struct {
    const char *name;
    zorv_link_output_type type;
    bool dynamic_sections;
    bool export_dynamic;
    bool keep_exported;
    bool kept;
  } cases[] = {
      {"shared", zorv_link_output_shared, true, false, false, true},
      {"executable", zorv_link_output_executable, true, false, false, false},
      {"executable, -E", zorv_link_output_executable, true, true, false, true},
      {"static executable, keep exported", zorv_link_output_executable, false, false, true, true},
      {"shared without dynamic sections", zorv_link_output_shared, false, false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The link may make its dynamic sections in the input: the input
    // outlives it.
    file_handle f = input("in.o", "exp.s", source);
    test_link link(c.type);
    load(link, f.get());
    // Set directly on the hash table, so that the collector sees a dynamic link without the test
    // having to build one.
    link.htab->dynamic_sections_created = c.dynamic_sections;
    link.info.export_dynamic = c.export_dynamic;
    link.info.gc_keep_exported = c.keep_exported;
    ASSERT_TRUE(collect(link));
    EXPECT_EQ(!removed(f.get(), ".text.exported"), c.kept);
    EXPECT_TRUE(removed(f.get(), ".text.hidden"));
  }
}

// ---------------------------------------------------------------------------
// Debug information

TEST_F(GcTest, DebugSectionsFollowTheirFileAndNeverKeepCode) {
  // With -ffunction-sections the two functions get sections of their own, so one can go while the
  // other stays. With a common .text the root used_fn would keep both.
  const char *used = R"(
int unused_fn(int x) { return x * 3; }
int used_fn(int x) { return x + 1; }
)";
  const char *all_unused = "int lonely(int x) { return x - 1; }\n";
  test_link link;
  file_handle u = input("used.o", "used.c", used, "-g -O1 -ffunction-sections");
  file_handle n = input("unused.o", "unused.c", all_unused, "-g -O1 -ffunction-sections");
  load(link, u.get());
  load(link, n.get());
  // The root reaches just one function of used.o and nothing of unused.o. That gives one file with
  // some kept code and one file with none.
  roots(link, {"used_fn"});
  ASSERT_TRUE(collect(link));
  EXPECT_FALSE(removed(u.get(), ".text.used_fn"));
  // .debug_info refers to both functions, but debug sections reach only
  // debug sections.
  EXPECT_TRUE(removed(u.get(), ".text.unused_fn"));
  // Debug sections stay because the file still has a kept code section, not because something
  // refers to them.
  EXPECT_FALSE(removed(u.get(), ".debug_info"));
  EXPECT_FALSE(removed(u.get(), ".debug_abbrev"));
  EXPECT_FALSE(removed(u.get(), ".debug_line"));
  // Nothing of unused.o is loaded: its debug information goes too.
  EXPECT_TRUE(removed(n.get(), ".text.lonely"));
  EXPECT_TRUE(removed(n.get(), ".debug_info"));
  EXPECT_TRUE(removed(n.get(), ".debug_line"));
}

// Debug sections reach grouped debug sections through local symbols and,
// from another file, through global ones; the group then comes along whole.
TEST_F(GcTest, DebugReferencesKeepGroupedDebugSections) {
  // The plain .debug_info refers to .Linl inside the grouped .debug_info.inl, which brings in the
  // whole inl group, including .text.inl that no code calls. The group other is built the same way
  // without a reference, and it has to go.
  const char *main_src = R"(
  .globl _start
  .text
_start:
  ret
  .section .text.inl,"axG",@progbits,inl,comdat
  ret
  .section .debug_info.inl,"G",@progbits,inl,comdat
.Linl:
  .byte 1
  .section .text.other,"axG",@progbits,other,comdat
  ret
  .section .debug_info.other,"G",@progbits,other,comdat
  .byte 2
  .section .debug_info,"",@progbits
  .quad .Linl
)";
  // Here the reference crosses files through the global symbol far_debug, so it is resolved
  // through the hash table and not through the file's local symbols.
  const char *user_src = R"(
  .globl used
  .text
used:
  ret
  .section .debug_info,"",@progbits
  .quad far_debug
)";
  const char *far_src = R"(
  .globl far_debug
  .section .text.far,"axG",@progbits,far,comdat
  ret
  .section .debug_info.far,"G",@progbits,far,comdat
far_debug:
  .byte 3
  .section .text.near,"axG",@progbits,near,comdat
  ret
  .section .debug_info.near,"G",@progbits,near,comdat
  .byte 4
)";
  test_link link;
  file_handle m = input("main.o", "main.s", main_src);
  file_handle u = input("user.o", "user.s", user_src);
  file_handle f = input("far.o", "far.s", far_src);
  load(link, m.get());
  load(link, u.get());
  load(link, f.get());
  // Both main.o and user.o need a kept code section, or their .debug_info would be dropped and its
  // references never followed. Nothing in far.o is a root: what stays there is reached from debug
  // information.
  roots(link, {"_start", "used"});
  ASSERT_TRUE(collect(link));
  const struct {
    zorv *file;
    const char *section;
    bool kept;
  } cases[] = {
      {m.get(), ".debug_info", true},       {m.get(), ".debug_info.inl", true},
      {m.get(), ".text.inl", true},         {m.get(), ".debug_info.other", false},
      {m.get(), ".text.other", false},      {u.get(), ".debug_info", true},
      {f.get(), ".debug_info.far", true},   {f.get(), ".text.far", true},
      {f.get(), ".debug_info.near", false}, {f.get(), ".text.near", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(!removed(c.file, c.section), c.kept) << c.section;
}

// A file whose local symbols are read already (its code has relocations)
// has the references of its debugging sections to global symbols found from
// the relocation records where the file is mapped, the relocations neither
// read nor kept; the sections kept and the symbols marked are those of a
// file whose relocations are read.
TEST_F(GcTest, DebugReferencesToGlobalsWithTheFileLocalsAtHand) {
  // The global symbols test two different ends: far_debug lies in a grouped debug section that
  // must be kept, far_code in ordinary code that must go even though debug information refers to
  // it.
  const char *far_src = R"(
  .globl far_debug, far_code
  .section .text.far,"axG",@progbits,far,comdat
  ret
  .section .debug_info.far,"G",@progbits,far,comdat
far_debug:
  .byte 3
  .section .text.code,"ax",@progbits
far_code:
  ret
  .section .text.near,"axG",@progbits,near,comdat
  ret
  .section .debug_info.near,"G",@progbits,near,comdat
  .byte 4
)";
  // Many local references around the global ones, so that the records come
  // in more than one run; and so many that the pool gathers the references
  // ahead of the marking when it has threads (with one, the marking looks).
  auto debug_info = [](int locals) {
    // Puts far_debug in the middle and far_code at the very end. For 700 that makes 700 local
    // references, far_debug, 700 more and far_code, 1402 in all; for 40000 it makes 80002.
    std::string n = std::to_string(locals);
    return "  .section .debug_info,\"\",@progbits\n.Lhere:\n  .rept " + n +
           "\n  .quad .Lhere\n  .endr\n  .quad far_debug\n  .rept " + n +
           "\n  .quad .Lhere\n  .endr\n  .quad far_code\n";
  };
  // The call to the local label here gives .text a relocation against a local symbol, so following
  // the code already needs the file's local symbols. The first row has no such call.
  const std::string code = "  .globl used\n  .text\nused:\n  call here\n"
                           "  .section .text.here,\"ax\",@progbits\nhere:\n  ret\n";
  // The rows differ in the path taken to find the references, not in the outcome: the table of
  // kept sections further down is the same for all four.
  const struct {
    const char *name;
    std::string source;
    bool locals_at_hand; // read by following the code before the debugging sections
    unsigned threads;
  } users[] = {
      {"no code relocations", "  .globl used\n  .text\nused:\n  ret\n" + debug_info(700), false,
       4},
      {"code relocations", code + debug_info(700), true, 4},
      {"many records, one thread", code + debug_info(40000), true, 1},
      {"many records, four threads", code + debug_info(40000), true, 4},
  };
  for (const auto &user : users) {
    SCOPED_TRACE(user.name);
    util_set_thread_count(user.threads);
    test_link link;
    file_handle u = input("user.o", "user.s", user.source);
    file_handle f = input("far.o", "far.s", far_src);
    load(link, u.get());
    load(link, f.get());
    roots(link, {"used"});
    ASSERT_TRUE(collect(link));
    // Relocations read by following are kept (the fixture keeps memory).
    EXPECT_EQ(elf_section_data_of(section(u.get(), ".debug_info"))->relocs != nullptr,
              !user.locals_at_hand);
    const struct {
      zorv *file;
      const char *section;
      bool kept;
    } cases[] = {
        {u.get(), ".debug_info", true},       {f.get(), ".debug_info.far", true},
        {f.get(), ".text.far", true},         {f.get(), ".text.code", false},
        {f.get(), ".debug_info.near", false}, {f.get(), ".text.near", false},
    };
    for (const auto &c : cases)
      EXPECT_EQ(!removed(c.file, c.section), c.kept) << c.section;
    // The mark on a symbol is separate from the fate of its section: far_code ends up marked
    // although .text.code is removed.
    for (const char *name : {"far_debug", "far_code"}) {
      elf_link_hash_entry *h = elf_link_hash_lookup(link.htab, name, false, false, false);
      ASSERT_NE(h, nullptr) << name;
      EXPECT_TRUE(h->gc_mark) << name;
    }
  }
}

TEST_F(GcTest, FragmentedLineTablesFollowTheirCode) {
  // The part of the name after .debug_line is the name of a code section, and that ties each
  // fragment to its code: .debug_line.text.keep goes with .text.keep. The .debug_str section names
  // no code section and stays with the file.
  const char *source = R"(
  .globl _start
  .section .text.keep,"ax",@progbits
_start:
  ret
  .section .text.drop,"ax",@progbits
  ret
  .section .debug_line.text.keep,"",@progbits
  .byte 1
  .section .debug_line.text.drop,"",@progbits
  .byte 2
  .section .debug_str,"MS",@progbits,1
  .asciz "x"
)";
  test_link link;
  file_handle f = input("in.o", "frag.s", source);
  load(link, f.get());
  roots(link, {"_start"});
  ASSERT_TRUE(collect(link));
  EXPECT_FALSE(removed(f.get(), ".debug_line.text.keep"));
  EXPECT_TRUE(removed(f.get(), ".text.drop"));
  EXPECT_TRUE(removed(f.get(), ".debug_line.text.drop"));
  EXPECT_FALSE(removed(f.get(), ".debug_str"));
}

TEST_F(GcTest, PatchableEntriesNeedTheirLinkedToSection) {
  // The entries section is declared without the o flag, so it has no linked-to section, and the
  // collector cannot tell which code it belongs to.
  const char *source = R"(
  .globl _start
  .text
_start:
  ret
  .section __patchable_function_entries,"aw",@progbits
  .quad _start
)";
  test_link link;
  file_handle f = input("in.o", "patch.s", source);
  load(link, f.get());
  roots(link, {"_start"});
  // The expected text begins with %F%P, which the library's formatter does not know, so the raw
  // callbacks must be in place before the collection.
  link.info.callbacks = &raw_callbacks;
  raw_log().clear();
  // The missing link is an error for the whole collection, not a reason to keep or drop this one
  // section.
  EXPECT_FALSE(collect(link));
  EXPECT_EQ(raw_log(),
            std::vector<std::string>{
                "%F%P: %pB(%pA): error: need linked-to section for --gc-sections\n|in.o"});
}

TEST_F(GcTest, LinkedToSectionsFollowTheSectionTheyDescribe) {
  // The o flag links each meta section to a code section. Neither is a relocation target, so
  // meta_keep can only stay because .text.keep does. A kept section thus holds on to the sections
  // that describe it.
  const char *source = R"(
  .globl _start
  .section .text.keep,"ax",@progbits
_start:
  ret
  .section .text.drop,"ax",@progbits
drop:
  ret
  .section meta_keep,"ao",@progbits,.text.keep
  .byte 1
  .section meta_drop,"ao",@progbits,.text.drop
  .byte 2
)";
  test_link link;
  file_handle f = input("in.o", "linked.s", source);
  load(link, f.get());
  roots(link, {"_start"});
  ASSERT_TRUE(collect(link));
  EXPECT_FALSE(removed(f.get(), "meta_keep"));
  EXPECT_TRUE(removed(f.get(), "meta_drop"));
}

// ---------------------------------------------------------------------------
// Unwind information

TEST_F(GcTest, FdesKeepTheLanguageDataOfKeptCodeOnly) {
  // Both functions catch exceptions, so each has its own table of language-specific data. The one
  // .eh_frame has entries for both functions and refers to both code sections and both tables.
  const char *source = R"(
void may_throw(int);
int used_fn(int x) {
  try { may_throw(x); } catch (...) { return 1; }
  return 0;
}
int unused_fn(int x) {
  try { may_throw(x + 1); } catch (...) { return 2; }
  return 0;
}
)";
  test_link link;
  file_handle f = input("eh.o", "eh.cpp", source, "-O1 -ffunction-sections");
  load(link, f.get());
  // The roots are linker names, so the C++ name is given mangled: _Z, the length 7, used_fn, and i
  // for the int parameter.
  roots(link, {"_Z7used_fni"});
  // The built-in scripts KEEP .eh_frame.
  section(f.get(), ".eh_frame")->flags |= SEC_KEEP;
  // A kept .eh_frame followed like ordinary data would keep everything it mentions, unused_fn
  // included. An entry must therefore count only when its function is kept, and then it brings in
  // that function's language-specific data.
  ASSERT_TRUE(collect(link));
  EXPECT_FALSE(removed(f.get(), ".eh_frame"));
  EXPECT_FALSE(removed(f.get(), ".text._Z7used_fni"));
  EXPECT_TRUE(removed(f.get(), ".text._Z9unused_fni"));
  EXPECT_FALSE(removed(f.get(), ".gcc_except_table._Z7used_fni"));
  EXPECT_TRUE(removed(f.get(), ".gcc_except_table._Z9unused_fni"));
}

// ---------------------------------------------------------------------------
// Compact unwind entries

TEST_F(GcTest, CompactUnwindEntriesAttachToTheirCodeAndGoWithIt) {
  // The first word of an entry section is a relocation against the code it describes, which is how
  // parsing finds the code section. The empty entry section has no such relocation and stays
  // unattached.
  const char *source = R"(
  .globl _start
  .section .text.keep,"ax",@progbits
_start:
  ret
  .section .text.drop,"ax",@progbits
drop:
  ret
  .section .eh_frame_entry.keep,"a",@progbits
  .word .text.keep
  .word 0
  .section .eh_frame_entry.drop,"a",@progbits
  .word .text.drop
  .word 0
  .section .eh_frame_entry.empty,"a",@progbits
)";
  test_link link;
  file_handle f = input("in.o", "entry.s", source);
  load(link, f.get());
  roots(link, {"_start"});
  link.info.eh_frame_hdr_type = 2;
  // Parsing must come before the collection: it sets the pointer from code to entry, and nothing
  // else in this input refers to the entry sections.
  ASSERT_TRUE(zorv_elf_parse_eh_frame_entries(link.output.get(), &link.info));
  asection *keep = section(f.get(), ".eh_frame_entry.keep");
  asection *drop = section(f.get(), ".eh_frame_entry.drop");
  // The pointer runs from the code section to its entry, the direction marking needs when it has
  // just kept some code.
  EXPECT_EQ(elf_section_data_of(section(f.get(), ".text.keep"))->eh_frame_entry, keep);
  EXPECT_EQ(elf_section_data_of(section(f.get(), ".text.drop"))->eh_frame_entry, drop);
  EXPECT_EQ(keep->sec_info_type, SEC_INFO_TYPE_EH_FRAME_ENTRY);
  EXPECT_EQ(section(f.get(), ".eh_frame_entry.empty")->sec_info_type, SEC_INFO_TYPE_NONE);

  // An entry is kept with its code and removed with it.
  ASSERT_TRUE(collect(link));
  EXPECT_FALSE(removed(f.get(), ".eh_frame_entry.keep"));
  EXPECT_TRUE(removed(f.get(), ".text.drop"));
  EXPECT_TRUE(removed(f.get(), ".eh_frame_entry.drop"));
}

// ---------------------------------------------------------------------------
// A long chain

TEST_F(GcTest, AVeryLongChainOfReferencesIsFollowedWithoutRecursion) {
  // One section per link of the chain: _start refers to s0, s0 to s1, and so on to s99999. A
  // marker that called itself for each section would be 100000 calls deep and could run out of
  // stack.
  constexpr int count = 100000;
  std::string source = ".globl _start\n.text\n_start:\n.quad s0\n";
  // Sixty bytes a link is a close upper estimate: with five-digit numbers the three lines of one
  // section come to 58 characters. Reserving avoids repeated copying while the source grows to
  // several megabytes.
  source.reserve(size_t(count) * 60);
  for (int i = 0; i < count; ++i) {
    source +=
        ".section .data.s" + std::to_string(i) + ",\"aw\",@progbits\ns" + std::to_string(i) + ":\n";
    if (i + 1 < count) source += ".quad s" + std::to_string(i + 1) + "\n";
  }
  // The orphan refers to s0 but nothing refers to the orphan. A reference keeps its target and
  // never its source, so this section has to go.
  source += ".section .data.orphan,\"aw\",@progbits\n.quad s0\n";
  test_link link;
  file_handle f = input("long.o", "long.s", source);
  load(link, f.get());
  roots(link, {"_start"});
  ASSERT_TRUE(collect(link));
  // One pass over the section list collects all the removed names, which spares a lookup by name
  // for each of the 100000 sections.
  std::vector<std::string> gone = removed_names(f.get());
  EXPECT_EQ(std::count(gone.begin(), gone.end(), ".data.orphan"), 1);
  for (const std::string &name : gone)
    EXPECT_FALSE(name.starts_with(".data.s")) << name;
  // The loop above looks only at removed sections and would pass if the chain had never been made.
  // This checks that the last link exists and was reached.
  EXPECT_FALSE(removed(f.get(), (".data.s" + std::to_string(count - 1)).c_str()));
}

// ---------------------------------------------------------------------------
// Hostile relocation symbols and the cursor's symbol lookup

TEST_F(GcTest, SymbolIndicesOutsideTheTableAreCorruptInput) {
  // One call goes to a global and one to a local symbol, each in a section of its own, so a wrong
  // lookup would return the wrong section. The test calls the marking helpers itself and never
  // runs a collection.
  const char *source = R"(
  .globl _start, g
  .text
_start:
  call g
  call l
  .section .text.l,"ax",@progbits
l:
  ret
  .section .text.g,"ax",@progbits
g:
  ret
)";
  test_link link;
  file_handle f = input("in.o", "idx.s", source);
  load(link, f.get());
  asection *text = section(f.get(), ".text");
  link.info.callbacks = &raw_callbacks;
  elf_reloc_cursor cursor;
  ASSERT_TRUE(_zorv_elf_init_reloc_cursor(&cursor, &link.info, f.get(), true));
  // The number of symbols in the table. Valid indices run from 0 to total - 1, so total itself is
  // the first one outside.
  size_t total =
      size_t(elf_tdata(f.get())->symtab_hdr.sh_size / get_elf_backend_data(f.get())->s->sizeof_sym);

  // Index 0 is the null symbol that opens an ELF symbol table: it names no section, but it is
  // valid and must not be reported. The last row is the largest index that fits in the upper half
  // of r_info.
  struct {
    uint64_t index;
    bool corrupt;
  } cases[] = {
      {0, false},
      {total, true},
      {total + 1000, true},
      {uint64_t(0xffffffff), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.index);
    raw_log().clear();
    Elf_Internal_Rela rel{};
    // In a 64-bit ELF relocation the symbol index fills the upper 32 bits of r_info and the type
    // the lower 32, so index 5 would give 0x500000002.
    rel.r_info = c.index << 32 | 2u;
    // The cursor is pointed at a single handmade relocation. Since rel lives for one round of the
    // loop, all three pointers are set again each time.
    cursor.rels = cursor.rel = &rel;
    cursor.relend = &rel + 1;
    asection *s = _zorv_elf_gc_mark_rsec(&link.info, text, nullptr, &cursor, nullptr);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(raw_log(), c.corrupt ? std::vector<std::string>{"%F%P: corrupt input: %pB\n|in.o"}
                                   : std::vector<std::string>{});
    EXPECT_EQ(_zorv_elf_section_for_symbol(&cursor, (unsigned long)c.index, false), nullptr);
  }

  // The real symbols: a local one gives its section, a global one its
  // definition (marked), and only discarded sections with discarded_only.
  unsigned long local_index = 0, global_index = 0;
  // Starts at 1 because index 0 is the null symbol, which also lets 0 mean not found in the checks
  // after the loop.
  for (unsigned long i = 1; i < total; ++i) {
    // The section symbol of .text.l has the same section index as l, so it is ruled out by type;
    // the test wants the named local symbol.
    if (i < cursor.locsymcount &&
        cursor.locsyms[i].st_shndx ==
            _zorv_elf_section_to_index(f.get(), section(f.get(), ".text.l")) &&
        ELF_ST_TYPE(cursor.locsyms[i].st_info) != STT_SECTION)
      local_index = i;
    // Hash entries exist only for the symbols from extsymoff on, so the index is shifted: with
    // extsymoff at 5, symbol 7 is entry 2.
    if (i >= cursor.extsymoff && cursor.sym_hashes[i - cursor.extsymoff] == link.lookup("g"))
      global_index = i;
  }
  ASSERT_NE(local_index, 0u);
  ASSERT_NE(global_index, 0u);
  Elf_Internal_Rela rel{};
  cursor.rels = cursor.rel = &rel;
  cursor.relend = &rel + 1;
  rel.r_info = uint64_t(local_index) << 32 | 2u;
  EXPECT_EQ(_zorv_elf_gc_mark_rsec(&link.info, text, nullptr, &cursor, nullptr),
            section(f.get(), ".text.l"));
  rel.r_info = uint64_t(global_index) << 32 | 2u;
  EXPECT_EQ(_zorv_elf_gc_mark_rsec(&link.info, text, nullptr, &cursor, nullptr),
            section(f.get(), ".text.g"));
  EXPECT_TRUE(link.lookup("g")->gc_mark);

  asection *l = section(f.get(), ".text.l");
  asection *g = section(f.get(), ".text.g");
  // The lookup treats the two kinds of symbol differently. A local symbol gives its section right
  // away, while a global one gives nothing until its section is discarded, even with the last
  // argument false.
  EXPECT_EQ(_zorv_elf_section_for_symbol(&cursor, local_index, false), l);
  EXPECT_EQ(_zorv_elf_section_for_symbol(&cursor, local_index, true), nullptr);
  EXPECT_EQ(_zorv_elf_section_for_symbol(&cursor, global_index, false), nullptr);
  // A discarded section is recognised by its output section being the absolute section. With both
  // sections set that way, the same two lookups that gave null now find them.
  l->output_section = zorv_abs_section_ptr;
  g->output_section = zorv_abs_section_ptr;
  EXPECT_EQ(_zorv_elf_section_for_symbol(&cursor, local_index, true), l);
  EXPECT_EQ(_zorv_elf_section_for_symbol(&cursor, global_index, true), g);
  // The pointers lead to rel on the stack and not to relocations the cursor read, so they are
  // cleared before the cursor is released.
  cursor.rels = cursor.rel = cursor.relend = nullptr;
  _zorv_elf_fini_reloc_cursor(&cursor, f.get());
}

// ---------------------------------------------------------------------------
// Threads

// What a collection leaves, for comparing links: each input's removed
// sections, the marks of the named symbols, the unwind entries' marked CIEs,
// which symbols and relocations the inputs keep in memory, and every
// message, in order.
struct collection_result {
  // One list per input, in link order, with the names in section order.
  std::vector<std::vector<std::string>> removed;
  std::vector<bool> symbol_marks;
  // Joined over all inputs in order. The positions match between runs because each run opens the
  // same objects.
  std::vector<bool> cie_marks;
  std::vector<bool> locals_kept;
  // One flag per section, over all inputs in order. It catches a run that removes the same
  // sections but leaves different relocations in memory.
  std::vector<bool> relocs_kept;
  // The library's own messages, here the removal notices; reports holds what went through the
  // error callback.
  std::vector<std::string> messages;
  std::vector<std::string> reports;
  // Compares member by member, and vectors compare in order, so two runs that say the same things
  // in a different order are not equal.
  bool operator==(const collection_result &) const = default;
};

// Many inputs whose code calls across files, locally and repeatedly (one
// takes the address of __start_foo twice), has linked-to sections, unwind
// entries with a personality routine and language-specific data, sits in
// groups and is described by debug information; two inputs have a symbol
// entry that is gone (corrupt input, reported where the walk meets it). Any
// number of threads collects the same sections and symbols and says the
// same things in the same order.
TEST_F(GcTest, CollectionIsTheSameOnAnyNumberOfThreads) {
  constexpr int files = 12;
  auto source = [](int i) {
    // The files form a ring: file i calls f of the next two, modulo 12, so f10 calls f11 and f0,
    // and f11 calls f0 and f1. Starting from f0, all twelve are reached, most of them along two
    // paths.
    std::string n = std::to_string(i), n1 = std::to_string((i + 1) % files),
                n2 = std::to_string((i + 2) % files);
    // Only the even ones have unwind entries (and keep their local symbols
    // from the look at .eh_frame before the marking).
    bool cfi = i % 2 == 0;
    // Passes the directives through for even files and drops them for odd ones, so that one source
    // text serves both kinds.
    auto unwind = [cfi](const std::string &directives) { return cfi ? directives : ""; };
    std::string s = "  .globl f" + n + ", g" + n + "\n";
    // File 0 alone holds the entry point and the personality routine pers, which the unwind
    // entries of the even files share.
    if (i == 0) s += "  .globl _start, pers\n  .section .text._start,\"ax\",@progbits\n"
                     "_start:\n  call f0\n  ret\n"
                     "  .section .text.pers,\"ax\",@progbits\npers:\n  ret\n";
    // The f section is the live centre, calling g, l twice and a grouped function. The unused
    // section calls live functions but is called by none, and its .meta section is linked to it.
    // In an odd file nothing refers to the language-specific data, as there is no unwind entry to
    // name it.
    s += "  .section .text.f" + n + ",\"ax\",@progbits\nf" + n + ":\n" +
         unwind("  .cfi_startproc\n  .cfi_personality 0, pers\n  .cfi_lsda 0, .Llsda" + n + "\n") +
         "  call f" + n1 + "\n  call f" + n2 + "\n  call g" + n + "\n  call l" + n + "\n" +
         "  call l" + n + "\n" + (i == 0 ? "  la a0, __start_foo\n  la a1, __start_foo\n" : "") +
         "  call grp" + n + "\n  ret\n" + unwind("  .cfi_endproc\n") +
         "  .section .text.g" + n + ",\"ax\",@progbits\ng" + n + ":\n" +
         unwind("  .cfi_startproc\n") + "  ret\n" + unwind("  .cfi_endproc\n") +
         "  .section .text.l" + n + ",\"ax\",@progbits\nl" + n + ":\n  ret\n" +
         "  .section .text.unused" + n + ",\"ax\",@progbits\n" + unwind("  .cfi_startproc\n") +
         "  call g" + n + "\n  call f" + n1 + "\n  ret\n" + unwind("  .cfi_endproc\n") +
         "  .section .text.grp" + n + ",\"axG\",@progbits,grp" + n + ",comdat\n  .globl grp" +
         n + "\ngrp" + n + ":\n  ret\n" +
         "  .section .gcc_except_table.f" + n + ",\"a\",@progbits\n.Llsda" + n +
         ":\n  .byte 0xff\n" +
         "  .section .data.d" + n + ",\"aw\",@progbits\n  .quad l" + n + "\n" +
         "  .section foo,\"aw\",@progbits\n  .quad 1\n" +
         "  .section .meta.g" + n + ",\"ao\",@progbits,.text.g" + n + "\n  .quad l" + n + "\n" +
         "  .section .meta.unused" + n + ",\"ao\",@progbits,.text.unused" + n + "\n  .byte 1\n" +
         "  .section bar,\"aw\",@progbits\n  .quad 2\n" +
         "  .section .debug_info,\"\",@progbits\n  .quad f" + n + "\n  .quad .Ldebug" + n +
         "\n  .section .debug_str,\"MS\",@progbits,1\n.Ldebug" + n + ":\n  .asciz \"f\"\n";
    return s;
  };
  // The objects are compiled once but opened anew for each run, because a collection changes flags
  // and marks on the opened file and not on disk.
  std::vector<std::string> objects;
  for (int i = 0; i < files; ++i)
    objects.push_back(compile(dir_, "m" + std::to_string(i) + ".s", source(i)));
  // The thread count is a setting of the whole process, so it is saved here and put back at the
  // end for the tests that follow.
  unsigned threads_before = util_thread_count();

  auto collect_on = [&](unsigned threads) {
    util_set_thread_count(threads);
    collection_result result;
    test_link link;
    std::vector<file_handle> inputs;
    for (int i = 0; i < files; ++i) {
      inputs.push_back(open_input(objects[i], "m" + std::to_string(i) + ".o"));
      load(link, inputs.back().get());
      // The built-in scripts KEEP .eh_frame.
      if (asection *eh = zorv_get_section_by_name(inputs.back().get(), ".eh_frame"))
        eh->flags |= SEC_KEEP;
    }
    roots(link, {"_start"});
    link.info.print_gc_sections = true;
    // The reports about corrupt input start with %F%P and have to be recorded unexpanded.
    link.info.callbacks = &raw_callbacks;
    // What the ELF linker's start/stop definition leaves on the entry, with
    // its definition in another section, which only the second reference
    // of a section keeps.
    elf_link_hash_entry *start = link.lookup("__start_foo");
    // This lambda returns a value, so an ASSERT macro cannot be used in it; the check and the
    // early return do its work.
    EXPECT_NE(start, nullptr);
    if (start == nullptr) return result;
    start->root.type = zorv_link_hash_defined;
    start->root.u.def.section = section(inputs[0].get(), "bar");
    start->root.u.def.value = 0;
    start->start_stop = 1;
    start->link_extra.start_stop_section = section(inputs[0].get(), "foo");
    // The entries of f5 in m4 and of f9 in m8 are gone.
    for (auto [file, name] : {std::pair(4, "f5"), std::pair(8, "f9")}) {
      // Both functions are still reached by another path. f5 is called from m4 and m3, f9 from m8
      // and m7, so dropping one entry produces a report but does not change which code sections
      // are kept.
      zorv *zfile = inputs[file].get();
      // A 64-bit ELF symbol takes 24 bytes and sh_info counts the local ones, so this is the
      // number of global symbols and of hash entries: 480 bytes with sh_info 12 would be 20
      // symbols, 8 of them global.
      size_t count = size_t(elf_tdata(zfile)->symtab_hdr.sh_size / 24) -
                     elf_tdata(zfile)->symtab_hdr.sh_info;
      for (size_t k = 0; k < count; ++k)
        if (elf_tdata(zfile)->sym_hashes[k] == link.lookup(name))
          elf_tdata(zfile)->sym_hashes[k] = nullptr;
    }
    // Reports of an earlier run would still be in the shared log and would make equal runs compare
    // as different.
    raw_log().clear();
    message_capture messages;
    EXPECT_TRUE(collect(link));
    result.messages = messages.messages();
    result.reports = raw_log();
    for (const file_handle &f : inputs) {
      result.removed.push_back(removed_names(f.get()));
      result.locals_kept.push_back(elf_tdata(f.get())->symtab_hdr.contents != nullptr);
      for (asection *s = f->sections; s != nullptr; s = s->next)
        result.relocs_kept.push_back(elf_section_data_of(s)->relocs != nullptr);
      // Odd files have no .eh_frame; info then stays null and the loop below adds nothing for
      // them.
      asection *eh = zorv_get_section_by_name(f.get(), ".eh_frame");
      auto *info =
          eh != nullptr ? static_cast<eh_frame_sec_info *>(elf_section_data_of(eh)->sec_info)
                        : nullptr;
      // The records mix both kinds of unwind entry, and u.cie is valid only where the cie flag is
      // set, so the flag is tested first.
      for (uint32_t k = 0; info != nullptr && k < info->entry_count; ++k)
        if (info->records[k].cie) result.cie_marks.push_back(info->records[k].u.cie.gc_marked);
    }
    for (int i = 0; i < files; ++i)
      for (std::string name : {"f", "g", "grp"}) {
        elf_link_hash_entry *h = link.lookup((name + std::to_string(i)).c_str());
        result.symbol_marks.push_back(h != nullptr && h->gc_mark);
      }
    for (const char *name : {"pers", "__start_foo"})
      result.symbol_marks.push_back(link.lookup(name)->gc_mark);
    return result;
  };

  // The run with one thread is the reference. It is first checked against expectations written out
  // by hand, since equal results alone would also come from runs that are all wrong in the same
  // way.
  collection_result one = collect_on(1);
  // What the sequential collection does.
  EXPECT_EQ(one.reports, (std::vector<std::string>{"%F%P: corrupt input: %pB\n|m4.o",
                                                    "%F%P: corrupt input: %pB\n|m8.o"}));
  for (int i = 0; i < files; ++i) {
    std::string n = std::to_string(i);
    std::vector<std::string> gone = {".text.unused", ".meta.unused"};
    SCOPED_TRACE(i);
    // File 0 is left out because __start_foo was given its definition in that file's bar.
    if (i != 0)
      EXPECT_NE(std::find(one.removed[i].begin(), one.removed[i].end(), "bar"),
                one.removed[i].end());
    // The last name goes to one list or the other by parity: even files have an unwind entry that
    // leads to the language-specific data, odd files do not.
    std::vector<std::string> kept = {".text.f", ".text.g", ".text.l", ".text.grp", ".meta.g"};
    (i % 2 == 0 ? kept : gone).push_back(".gcc_except_table.f");
    for (const std::string &s : gone)
      EXPECT_NE(std::find(one.removed[i].begin(), one.removed[i].end(), s + n),
                one.removed[i].end())
          << s;
    for (const std::string &s : kept)
      EXPECT_EQ(std::find(one.removed[i].begin(), one.removed[i].end(), s + n),
                one.removed[i].end())
          << s;
    // The reference to __start_foo in file 0 keeps the foo section of all twelve files, as
    // start_stop_gc is left at zero.
    EXPECT_EQ(std::find(one.removed[i].begin(), one.removed[i].end(), "foo"),
              one.removed[i].end());
  }
  EXPECT_FALSE(one.messages.empty());
  // Holds for odd files too: they have no unwind section, yet the marking leaves their local
  // symbols in memory.
  EXPECT_EQ(one.locals_kept, std::vector<bool>(files, true));
  // Covers few threads, a count that is not a power of two, and more threads than there are
  // inputs.
  for (unsigned threads : {2u, 3u, 16u}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(collect_on(threads) == one);
  }
  util_set_thread_count(threads_before);
}

// ---------------------------------------------------------------------------
// Virtual tables

const char *const vtable_source = R"(
  .globl _start
  .text
_start:
  la a0, child
  la a1, parent
  ret
  .data
  .globl parent, child
  .type parent,@object
parent:
  .quad p0
  .quad p1
  .quad p2
  .size parent, 24
  .type child,@object
child:
  .quad c0
  .quad c1
  .size child, 16
  .section .text.p0,"ax",@progbits
p0: ret
  .section .text.p1,"ax",@progbits
p1: ret
  .section .text.p2,"ax",@progbits
p2: ret
  .section .text.c0,"ax",@progbits
c0: ret
  .section .text.c1,"ax",@progbits
c1: ret
)";

// Both tables lie in .data, parent at 0 to 23 and child at 24 to 39. Code refers to the tables but
// calls none of the functions, so a function stays only through a slot that still counts.
TEST_F(GcTest, UnusedVirtualTableSlotsNoLongerKeepTheirFunctions) {
  test_link link;
  file_handle f = input("vt.o", "vt.s", vtable_source);
  load(link, f.get());
  roots(link, {"_start"});
  asection *data = section(f.get(), ".data");
  elf_link_hash_entry *parent = link.lookup("parent");
  elf_link_hash_entry *child = link.lookup("child");
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(child, nullptr);

  // The parent's slot 2 is called through; the child's slot 1. The child's
  // table is smaller than its parent's: merging must stay inside it.
  ASSERT_TRUE(zorv_elf_gc_record_vtentry(f.get(), data, parent, 16));
  // The last argument is a byte offset into the table, and slots are 8 bytes: 8 is slot 1 here,
  // and the 16 above is slot 2.
  ASSERT_TRUE(zorv_elf_gc_record_vtentry(f.get(), data, child, 8));
  // The child is given by place, not by name: offset 24 of .data is where child starts, and parent
  // is the table it inherits from.
  ASSERT_TRUE(zorv_elf_gc_record_vtinherit(f.get(), data, parent, 24));
  EXPECT_EQ(child->link_extra.vtable->parent, parent);
  EXPECT_EQ(child->link_extra.vtable->size, 16u);
  EXPECT_EQ(parent->link_extra.vtable->size, 24u);

  ASSERT_TRUE(collect(link));
  // Slots are counted from used[0]; the element in front of it is a mark for the table as a whole,
  // and it is set for the child after a collection.
  EXPECT_TRUE(child->link_extra.vtable->used[-1]);
  // Only the child's table has a parent, so only its unused slots are
  // emptied; the parent still holds all three.
  EXPECT_TRUE(removed(f.get(), ".text.c0"));
  // Slot 1 was recorded for the child itself. The parent's used slot 2 has no counterpart in the
  // child's 16 bytes, so it adds nothing here.
  EXPECT_FALSE(removed(f.get(), ".text.c1"));
  for (const char *name : {".text.p0", ".text.p1", ".text.p2"})
    EXPECT_FALSE(removed(f.get(), name)) << name;
}

TEST_F(GcTest, VirtualTableRecordingErrors) {
  test_link link;
  file_handle f = input("vt.o", "vt.s", vtable_source);
  load(link, f.get());
  asection *data = section(f.get(), ".data");
  message_capture messages;
  // No symbol starts at offset 4 of .data, so the inheriting table cannot be found, and the
  // message gives the place as .data+0x4.
  EXPECT_FALSE(zorv_elf_gc_record_vtinherit(f.get(), data, nullptr, 4));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  EXPECT_FALSE(zorv_elf_gc_record_vtentry(f.get(), data, nullptr, 0));
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  EXPECT_EQ(messages.messages(),
            (std::vector<std::string>{"vt.o: .data+0x4: no symbol found for INHERIT",
                                      "vt.o: section '.data': corrupt VTENTRY entry"}));

  // No parent to merge: the all-ones mark. A slot past the symbol's size
  // grows the table to whole entries.
  elf_link_hash_entry *child = link.lookup("child");
  // Offset 24 does name the child. A null parent is valid here, and the all-ones value tells a
  // table known to have no parent from one about which nothing was recorded.
  ASSERT_TRUE(zorv_elf_gc_record_vtinherit(f.get(), data, nullptr, 24));
  EXPECT_EQ(child->link_extra.vtable->parent,
            reinterpret_cast<elf_link_hash_entry *>(~uintptr_t(0)));
  ASSERT_TRUE(zorv_elf_gc_record_vtentry(f.get(), data, child, 0));
  // Offset 37 falls in slot 4, which covers bytes 32 to 39, well past the symbol's 16 bytes. The
  // table grows to 48 bytes: 37 plus an 8-byte entry is 45, rounded up to a multiple of 8. Slot 5
  // therefore exists but is not marked.
  ASSERT_TRUE(zorv_elf_gc_record_vtentry(f.get(), data, child, 37));
  EXPECT_EQ(child->link_extra.vtable->size, 48u);
  EXPECT_TRUE(child->link_extra.vtable->used[0]);
  EXPECT_TRUE(child->link_extra.vtable->used[4]);
  EXPECT_FALSE(child->link_extra.vtable->used[5]);
  // Adding the size of an entry to this offset would wrap round to 4 and make the table look tiny,
  // so the record is refused.
  EXPECT_FALSE(zorv_elf_gc_record_vtentry(f.get(), data, child, ~zorv_vma(0) - 3));
}

// ---------------------------------------------------------------------------
// GOT offsets from reference counts

TEST_F(GcTest, GotOffsetsGoToCountedSymbolsInOrder) {
  test_link link;
  file_handle f = input("got.o", "got.s", vtable_source);
  load(link, f.get());
  elf_object_data *tdata = elf_tdata(f.get());
  // The sh_info of a symbol table is the number of local symbols, counting the null symbol at
  // index 0. Indices 0 to 2 are used below, so at least three are needed.
  size_t locals = tdata->symtab_hdr.sh_info;
  ASSERT_GE(locals, 3u);
  // Zeroed memory that belongs to the file, so it lasts as long as the file, and locals without a
  // count set below stand at zero.
  auto *counts = static_cast<int64_t *>(zorv_zalloc(f.get(), locals * sizeof(int64_t)));
  ASSERT_NE(counts, nullptr);
  // The three local cases are zero at index 0, a positive count at 1 and a negative one at 2; only
  // the positive count should earn a slot.
  counts[1] = 2;
  counts[2] = -1;
  tdata->local_got.refcounts = counts;
  elf_link_hash_entry *parent = link.lookup("parent");
  elf_link_hash_entry *child = link.lookup("child");
  parent->got.refcount = 1;
  child->got.refcount = 0;

  const elf_backend_data *bed = get_elf_backend_data(link.output.get());
  ASSERT_TRUE(zorv_elf_gc_common_finalize_got_offsets(link.output.get(), &link.info));
  // The first offset depends on where the reserved GOT header lives: with a separate .got.plt the
  // offsets start at 0, otherwise after the header.
  zorv_vma start = bed->want_got_plt ? 0 : bed->got_header_size;
  EXPECT_EQ(tdata->local_got.offsets[0], ~zorv_vma(0));
  // Local symbols are served before global ones, with 8 bytes a slot and no gaps for uncounted
  // symbols: local 1 gets start and parent, the next with a count, gets start + 8. All ones means
  // that no slot was given.
  EXPECT_EQ(tdata->local_got.offsets[1], start);
  EXPECT_EQ(tdata->local_got.offsets[2], ~zorv_vma(0));
  EXPECT_EQ(parent->got.offset, start + 8);
  EXPECT_EQ(child->got.offset, ~zorv_vma(0));
}

} // namespace
