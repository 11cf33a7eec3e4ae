// Adding the symbols of ELF objects and shared libraries to a link: the
// merge rules as real inputs meet them, versions, warning sections, shared
// libraries with their names, needs and weak aliases, and the as-needed
// library that is taken back when nothing needs it.
#include "elflink_fixture.h"

#include "objfile/elf/elf-strtab.h"
#include "objfile/elflink/elflink-discard.h"

#include "utility/thread-pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace elflink_fixture;

bool contains(const std::vector<std::string> &v, const std::string &s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The .dynstr name a dynamic symbol was given (the builder is not final yet).
std::string dynstr_name(test_link &link, elf_link_hash_entry *h) {
  elf_strtab_builder *b = link.htab->dynstr;
  // Index 0 is the mark of an entry with no name and is never looked up. It, a missing builder and
  // an index past the end all give "-", so a wrong entry shows as a failed comparison and not as a
  // bad read.
  if (b == nullptr || h->dynstr_index == 0 || h->dynstr_index >= b->entry_count) return "-";
  elf_strtab_entry *e = b->entries[h->dynstr_index];
  // A string with no references left is treated like a missing one, so a name that was dropped
  // again does not pass for a live one.
  return e->refcount > 0 ? e->root.string : "-";
}

// Skips its tests when the compiler tools are missing and owns the directory the inputs are
// written to. Handles held as locals of a test body are closed before the fixture removes that
// directory.
class AddSymbolsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!have_tools()) GTEST_SKIP() << "clang-19, clang++-19 and llvm-mc-19 are needed";
  }
  // The result may be null when the input cannot be made, so callers assert on it before they pass
  // it on.
  file_handle input(const std::string &name, const std::string &source_name,
                    const std::string &source) {
    return make_input(dir_, name, source_name, source);
  }
  temp_dir dir_;
};

// ---------------------------------------------------------------------------
// Merge rules met through real inputs

struct merge_input {
  const char *name;
  // Assembly goes with names ending in .s and C with names ending in .c.
  const char *source_name;
  const char *source;
};

// One merge scenario. The inputs are added in the order given and the last one is judged, so
// swapping two inputs makes a different case.
struct merge_case {
  const char *title;
  std::vector<merge_input> inputs;
  // Two strong definitions still give true here: that conflict goes to a callback, while a TLS
  // mismatch makes the add itself fail.
  bool last_add_ok;
  std::vector<std::string> messages; // the library's messages, in order
  std::vector<std::string> calls;    // what the callbacks were told
  // Compared when last_add_ok is false and ignored otherwise.
  zorv_error_type error;             // after a failed add
};

const char *const strong_x = R"(
  .data
  .globl x
  .type x, @object
  .size x, 8
x:
  .quad 1
)";
// A common x of 8 bytes aligned to 16.
const char *const common_x_16 = R"(
  .comm x, 8, 16
)";
// A definition of x at offset 8 of an 8-aligned .data: aligned to 8 only.
const char *const x_aligned_8 = R"(
  .data
  .p2align 3
  .quad 0
  .globl x
  .type x, @object
  .size x, 8
x:
  .quad 1
)";
const char *const tls_x = R"(
  .section .tdata,"awT",@progbits
  .globl x
  .type x, @object
  .size x, 4
x:
  .word 1
)";
// The %hi and %lo pair forms an absolute address, so x is left as an ordinary undefined reference
// with nothing thread-local about it.
const char *const use_x = R"(
  .text
  .globl f
f:
  lui a0, %hi(x)
  lw a0, %lo(x)(a0)
  ret
)";
// The %tprel operators take the offset of x from the thread pointer, which makes the undefined x a
// TLS reference.
const char *const tls_use_x = R"(
  .text
  .globl g
g:
  lui a0, %tprel_hi(x)
  add a0, a0, tp, %tprel_add(x)
  lw a0, %tprel_lo(x)(a0)
  ret
)";

// The two alignment cases hold the same pair in both orders. The section of x is aligned to 2^3 =
// 8 and x sits at offset 8, so it is sure of 8 where the common symbol asks for 16, and the
// warning reads the same either way. The callback differs: it names the file that came second,
// with 0 when that file brings the definition and 8, the common size, when it brings the common
// symbol.
const merge_case merge_cases[] = {
    {"two strong definitions: one report, the second skipped",
     {{"a.o", "a.s", strong_x}, {"b.o", "b.s", strong_x}},
     true,
     {},
     {"multiple_definition(x,b.o)"},
     zorv_error_none},
    {"a common symbol and then a less aligned definition",
     {{"a.o", "a.s", common_x_16}, {"b.o", "b.s", x_aligned_8}},
     true,
     {"warning: alignment 8 of normal symbol `x' in b.o is smaller than 16 used by the common "
      "definition in a.o",
      "warning: NOTE: alignment discrepancies can cause real problems.  Investigation is advised."},
     {"multiple_common(x,b.o,0)"},
     zorv_error_none},
    {"a definition and then a more aligned common symbol",
     {{"b.o", "b.s", x_aligned_8}, {"a.o", "a.s", common_x_16}},
     true,
     {"warning: alignment 8 of normal symbol `x' in b.o is smaller than 16 used by the common "
      "definition in a.o",
      "warning: NOTE: alignment discrepancies can cause real problems.  Investigation is advised."},
     {"multiple_common(x,a.o,8)"},
     zorv_error_none},
    {"a TLS definition meeting a non-TLS reference",
     {{"a.o", "a.s", tls_x}, {"b.o", "b.s", use_x}},
     false,
     {"x: TLS definition in a.o section .tdata mismatches non-TLS reference in b.o"},
     {},
     zorv_error_bad_value},
    {"a non-TLS definition meeting a TLS reference",
     {{"a.o", "a.s", strong_x}, {"b.o", "b.s", tls_use_x}},
     false,
     {"x: TLS reference in b.o mismatches non-TLS definition in a.o section .data"},
     {},
     zorv_error_bad_value},
    {"a TLS definition meeting a non-TLS definition",
     {{"a.o", "a.s", tls_x}, {"b.o", "b.s", strong_x}},
     false,
     {"x: TLS definition in a.o section .tdata mismatches non-TLS definition in b.o section .data"},
     {},
     zorv_error_bad_value},
};

class MergeThroughAddTest : public AddSymbolsTest,
                            public ::testing::WithParamInterface<merge_case> {};

// Builds the inputs first, then adds them one by one and compares three channels apart from each
// other: the library's messages, the callback log and the error code.
TEST_P(MergeThroughAddTest, ReportsAsTheRulesSay) {
  const merge_case &c = GetParam();
  SCOPED_TRACE(c.title);
  // Declared before the link so that it is destroyed after it: the link's entries point into these
  // files.
  std::vector<file_handle> files;
  for (const merge_input &in : c.inputs) {
    files.push_back(input(in.name, in.source_name, in.source));
    ASSERT_NE(files.back(), nullptr);
  }
  test_link link;
  // Set up after the inputs are open, so that what is captured comes from the adds.
  message_capture messages;
  for (size_t i = 0; i < files.size(); ++i) {
    bool ok = link.add(files[i].get());
    // The earlier inputs are just the setting and must go in. With two inputs, i = 0 is asserted
    // and i = 1 is compared with last_add_ok.
    if (i + 1 < files.size())
      ASSERT_TRUE(ok) << c.inputs[i].name;
    else
      EXPECT_EQ(ok, c.last_add_ok);
  }
  EXPECT_EQ(messages.messages(), c.messages);
  EXPECT_EQ(link_log(), c.calls);
  if (!c.last_add_ok) EXPECT_EQ(zorv_get_error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Rules, MergeThroughAddTest, ::testing::ValuesIn(merge_cases));

// The entry of a common symbol that met a definition ends as the definition,
// with the definition's size; two commons keep the larger size and alignment.
TEST_F(AddSymbolsTest, CommonSymbolsTakeTheLargestSizeAndAlignment) {
  // Sizes 8, 16, 4 with alignments 4, 16, 8: the second input raises both, and the third, smaller
  // in both, must not lower either.
  file_handle a = input("a.o", "a.s", "  .comm x, 8, 4\n");
  file_handle b = input("b.o", "b.s", "  .comm x, 16, 16\n");
  file_handle c = input("c.o", "c.s", "  .comm x, 4, 8\n");
  ASSERT_TRUE(a && b && c);
  test_link link;
  ASSERT_TRUE(link.add(a.get()));
  ASSERT_TRUE(link.add(b.get()));
  ASSERT_TRUE(link.add(c.get()));
  elf_link_hash_entry *h = link.lookup("x");
  ASSERT_NE(h, nullptr);
  // The common part of the union may be read just while the entry is common, so this check has to
  // stop the test before the next lines.
  ASSERT_EQ(h->root.type, zorv_link_hash_common);
  // The size is kept in two places, the generic entry and the ELF entry, and both have to follow
  // the largest.
  EXPECT_EQ(h->root.u.c.size, 16u);
  EXPECT_EQ(h->size, 16u);
  // Alignment is stored as a power of two: 16 is 2^4, so 4.
  EXPECT_EQ(h->root.u.c.p->alignment_power, 4u);
  EXPECT_EQ(h->type, STT_OBJECT);
}

// A common symbol whose value (its alignment) is past any address gets the
// largest alignment there is, whose size a 64-bit word still holds.
TEST_F(AddSymbolsTest, CommonAlignmentPastAnyAddressIsTheLargest) {
  if (!have_tool(elf_fixture::yaml2obj)) GTEST_SKIP() << "yaml2obj is needed";
  temp_dir dir;
  // For a symbol in SHN_COMMON the value field holds the alignment. Here it is 2^63 + 1, and the
  // next power of two, 2^64, no longer fits in 64 bits, so the expected power is 63.
  std::string path = dir.write("huge.o", elf_fixture::from_yaml(dir, R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_RISCV
Symbols:
  - Name: x
    Index: SHN_COMMON
    Binding: STB_GLOBAL
    Value: 0x8000000000000001
    Size: 8
)"));
  file_handle f = open_input(path, "huge.o");
  ASSERT_NE(f, nullptr);
  test_link link;
  ASSERT_TRUE(link.add(f.get()));
  elf_link_hash_entry *h = link.lookup("x");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->root.type, zorv_link_hash_common);
  EXPECT_EQ(h->root.u.c.p->alignment_power, 63u);
}

// What every global of a regular object records: who defines and who
// refers, its type, size and visibility, and locals stay out.
TEST_F(AddSymbolsTest, RecordsTypeSizeVisibilityAndReferences) {
  file_handle a = input("a.o", "a.c", R"(
    int data_def[4] = {1};
    __attribute__((visibility("hidden"))) int hidden_def = 2;
    static int local_only = 3;
    extern int ext_ref;
    extern int weak_ref __attribute__((weak));
    int func_def(void) { return local_only + ext_ref + (&weak_ref != 0); }
  )");
  ASSERT_NE(a, nullptr);
  test_link link;
  ASSERT_TRUE(link.add(a.get()));

  // What one symbol's entry should hold after the add. A size of 0 means that the size is not
  // compared.
  struct expect {
    const char *name;
    zorv_link_hash_type type;
    unsigned elf_type;
    uint64_t size;
    unsigned visibility;
    // A weak reference counts as a regular reference but not as a nonweak one, which is the
    // difference between the ext_ref and weak_ref rows.
    bool regular_definition, regular_reference, nonweak_reference;
  };
  // data_def is four ints of 4 bytes, so 16. The size of func_def depends on the code the compiler
  // makes, so its row leaves it at 0.
  const expect table[] = {
      {"data_def", zorv_link_hash_defined, STT_OBJECT, 16, STV_DEFAULT, true, false, false},
      {"hidden_def", zorv_link_hash_defined, STT_OBJECT, 4, STV_HIDDEN, true, false, false},
      {"func_def", zorv_link_hash_defined, STT_FUNC, 0, STV_DEFAULT, true, false, false},
      {"ext_ref", zorv_link_hash_undefined, STT_NOTYPE, 0, STV_DEFAULT, false, true, true},
      {"weak_ref", zorv_link_hash_undefweak, STT_NOTYPE, 0, STV_DEFAULT, false, true, false},
  };
  for (const expect &e : table) {
    SCOPED_TRACE(e.name);
    elf_link_hash_entry *h = link.lookup(e.name);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->root.type, e.type);
    EXPECT_EQ(h->type, e.elf_type);
    // Skips the rows whose size is 0: the function, whose length is not fixed, and the two
    // references.
    if (e.size != 0) EXPECT_EQ(h->size, e.size);
    EXPECT_EQ(elf_entry_visibility(h), e.visibility);
    EXPECT_EQ(bool(h->regular_definition), e.regular_definition);
    EXPECT_EQ(bool(h->regular_reference), e.regular_reference);
    EXPECT_EQ(bool(h->regular_nonweak_reference), e.nonweak_reference);
    EXPECT_FALSE(h->non_elf);
    // A static executable makes nothing dynamic.
    EXPECT_EQ(h->dynsym_index, -1);
  }
  // A static variable is a local symbol and must not enter the table, even though func_def uses
  // it.
  EXPECT_EQ(link.lookup("local_only"), nullptr);
  // Every global has its slot, pointing at the resolved entry.
  elf_object_data *tdata = elf_tdata(a.get());
  ASSERT_NE(tdata->sym_hashes, nullptr);
  // An Elf64 symbol takes 24 bytes and sh_info is the index of the first global, so the difference
  // is the number of globals. A table of 240 bytes with sh_info 5 has 10 symbols, 5 of them
  // global.
  size_t globals = tdata->symtab_hdr.sh_size / 24 - tdata->symtab_hdr.sh_info;
  std::vector<std::string> names;
  for (size_t i = 0; i < globals; ++i) {
    ASSERT_NE(tdata->sym_hashes[i], nullptr);
    names.push_back(tdata->sym_hashes[i]->root.root.string);
  }
  // The order of the globals in the object is up to the compiler, so the names are sorted before
  // the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data_def", "ext_ref", "func_def", "hidden_def",
                                             "weak_ref"}));
}

// In a shared-object output every global is exported unless hidden.
TEST_F(AddSymbolsTest, SharedOutputMakesVisibleSymbolsDynamic) {
  // One symbol for each way to be treated: a visible definition, a hidden one, an undefined
  // reference and a function that uses two of them.
  file_handle a = input("a.o", "a.c", R"(
    int exported = 1;
    __attribute__((visibility("hidden"))) int kept_inside = 2;
    extern int imported;
    int get(void) { return imported + kept_inside; }
  )");
  ASSERT_NE(a, nullptr);
  test_link link(zorv_link_output_shared);
  ASSERT_TRUE(link.add(a.get()));
  EXPECT_TRUE(link.htab->dynamic_sections_created);
  // An undefined symbol such as imported gets a dynamic index too, since the loader has to find it
  // at run time.
  for (const char *name : {"exported", "imported", "get"}) {
    elf_link_hash_entry *h = link.lookup(name);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_NE(h->dynsym_index, -1) << name;
    EXPECT_EQ(dynstr_name(link, h), name);
  }
  elf_link_hash_entry *hidden = link.lookup("kept_inside");
  ASSERT_NE(hidden, nullptr);
  // Hidden symbols go the other way: no dynamic index, and the entry is marked local to the
  // output.
  EXPECT_EQ(hidden->dynsym_index, -1);
  EXPECT_TRUE(hidden->forced_local);
}

// ---------------------------------------------------------------------------
// Versions in names

// .symver x, x@V makes plain x an alias of x@V once the object is in (not in
// a relocatable link); x@@V answers to x and x@V.
TEST_F(AddSymbolsTest, SymverBindsThePlainNameToTheVersion) {
  // The two forms of version are both here. A single @ names a version that is not the default,
  // and @@ names the default one. The second also renames: new_impl is published as api.
  const char *source = R"(
    .text
    .globl old_impl
    .type old_impl, @function
old_impl:
    ret
    .symver old_impl, old_impl@VERS_1
    .globl new_impl
    .type new_impl, @function
new_impl:
    ret
    .symver new_impl, api@@VERS_2
  )";
  for (zorv_link_output_type type : {zorv_link_output_executable, zorv_link_output_relocatable}) {
    SCOPED_TRACE(type);
    // Made anew in each round, because an add leaves its results, such as sym_hashes, in the
    // file's own data.
    file_handle a = input("a.o", "a.s", source);
    ASSERT_NE(a, nullptr);
    test_link link(type);
    ASSERT_TRUE(link.add(a.get()));

    elf_link_hash_entry *versioned = link.lookup("old_impl@VERS_1");
    ASSERT_NE(versioned, nullptr);
    EXPECT_EQ(versioned->root.type, zorv_link_hash_defined);
    // The single @ is what makes the entry hidden: a version other than the default.
    EXPECT_EQ(versioned->versioned, elf_versioned_hidden);
    elf_link_hash_entry *plain = link.lookup("old_impl");
    ASSERT_NE(plain, nullptr);
    // In a relocatable link both names stay separate definitions, so the final link can still
    // decide how they bind.
    if (type == zorv_link_output_relocatable) {
      EXPECT_EQ(plain->root.type, zorv_link_hash_defined);
    } else {
      ASSERT_EQ(plain->root.type, zorv_link_hash_indirect);
      // The link must point at the very entry found by the versioned name. An equal copy would
      // split later updates between two entries.
      EXPECT_EQ(plain->root.u.i.link, &versioned->root);
      // Relocations of the object against old_impl now reach the version.
      elf_object_data *tdata = elf_tdata(a.get());
      size_t globals = tdata->symtab_hdr.sh_size / 24 - tdata->symtab_hdr.sh_info;
      // The slots were filled while plain was still an entry of its own, so they have to be moved
      // to the versioned one. A slot left behind would send relocations to the indirect entry.
      for (size_t i = 0; i < globals; ++i)
        EXPECT_NE(tdata->sym_hashes[i], plain);
    }

    elf_link_hash_entry *def = link.lookup("api@@VERS_2");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->root.type, zorv_link_hash_defined);
    // x@V always leads to x@@V; plain x only outside a relocatable link,
    // which leaves the default version to the final link.
    for (const char *alias : {"api", "api@VERS_2"}) {
      elf_link_hash_entry *h = link.lookup(alias);
      // Either no entry at all or one that nothing has filled in is accepted, since a lookup table
      // may hold a bare name.
      if (type == zorv_link_output_relocatable && std::string(alias) == "api") {
        EXPECT_TRUE(h == nullptr || h->root.type == zorv_link_hash_new);
        continue;
      }
      ASSERT_NE(h, nullptr) << alias;
      EXPECT_EQ(h->root.type, zorv_link_hash_indirect) << alias;
      EXPECT_EQ(elf_follow_link(h), def) << alias;
    }
  }
}

// ---------------------------------------------------------------------------
// Warning sections

TEST_F(AddSymbolsTest, WarningSectionsGuardTheirSymbol) {
  // A section named .gnu.warning. plus a symbol name holds the text to report when that symbol is
  // referred to. Here the library defines gets and guards it in the same object.
  const char *lib_source = R"(
    .text
    .globl gets
    .type gets, @function
gets:
    ret
    .section .gnu.warning.gets,"",@progbits
    .ascii "the `gets' function is dangerous"
  )";
  const char *user_source = R"(
    .text
    .globl main
main:
    call gets
    ret
  )";
  struct row {
    zorv_link_output_type type;
    bool excluded; // the text and symbols in it stay out of an executable
  };
  // Both kinds of executable have used the warning up once the link is done. A relocatable output
  // has to keep the section, so that the later link can still warn.
  for (row r : {row{zorv_link_output_executable, true}, row{zorv_link_output_pie, true},
                row{zorv_link_output_relocatable, false}}) {
    SCOPED_TRACE(r.type);
    file_handle lib = input("lib.o", "lib.s", lib_source);
    file_handle user = input("user.o", "user.s", user_source);
    ASSERT_TRUE(lib && user);
    asection *wsec = zorv_get_section_by_name(lib.get(), ".gnu.warning.gets");
    ASSERT_NE(wsec, nullptr);
    // Read before the add, since the add sets the size to 0 where the section is excluded and the
    // old value would be lost.
    zorv_size_type size = wsec->size;
    test_link link(r.type);
    ASSERT_TRUE(link.add(lib.get()));
    elf_link_hash_entry *w = link.lookup("gets");
    ASSERT_NE(w, nullptr);
    // The warning entry stands in front of the real one: a plain lookup meets the warning, and
    // following its link reaches the definition.
    EXPECT_EQ(w->root.type, zorv_link_hash_warning);
    EXPECT_EQ(elf_follow_link(w)->root.type, zorv_link_hash_defined);
    EXPECT_EQ((wsec->flags & SEC_EXCLUDE) != 0, r.excluded);
    EXPECT_EQ(wsec->size, r.excluded ? 0u : size);

    // user.o is added second because its call is the reference that sets the warning off. The log
    // line gives the text, the symbol and the file that refers to it.
    ASSERT_TRUE(link.add(user.get()));
    EXPECT_TRUE(contains(link_log(), "warning(the `gets' function is dangerous,gets,user.o)"))
        << ::testing::PrintToString(link_log());
  }
}

// ---------------------------------------------------------------------------
// Input that breaks the rules

TEST_F(AddSymbolsTest, RefusesFilesThatAreNotObjectsOrArchives) {
  test_link link;
  zorv *odd = _zorv_new_descriptor();
  // Takes ownership of the bare descriptor, so it is released even if an assertion ends the test.
  file_handle guard(odd);
  odd->target = &riscv_elf64_vec;
  // The target is a valid one, which leaves the format as the reason for the refusal.
  odd->format = zorv_core;
  // Clears any earlier error, so the code checked below comes from this call.
  zorv_clear_error();
  EXPECT_FALSE(zorv_elf_link_add_symbols(odd, &link.info));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
}

TEST_F(AddSymbolsTest, LocalSymbolAmongGlobalsIsRefused) {
  // Declare a local in the global part of the table by moving sh_info down.
  file_handle a = input("a.o", "a.s", R"(
    .text
    .globl f
f:
    ret
  )");
  ASSERT_NE(a, nullptr);
  elf_object_data *tdata = elf_tdata(a.get());
  uint32_t locals = tdata->symtab_hdr.sh_info;
  // Index 0 is the reserved null symbol. With at least 2 locals the one moved into the global part
  // is a real symbol.
  ASSERT_GE(locals, 2u);
  // With 2 locals, sh_info becomes 1 and the global part now starts at the local with index 1.
  // That is why the message carries the same number twice: index 1, and sh_info of 1.
  tdata->symtab_hdr.sh_info = locals - 1;
  test_link link;
  message_capture messages;
  EXPECT_FALSE(link.add(a.get()));
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  ASSERT_EQ(messages.messages().size(), 1u);
  EXPECT_EQ(messages.messages()[0], "a.o: .symtab local symbol at index " +
                                        std::to_string(locals - 1) + " (>= sh_info of " +
                                        std::to_string(locals - 1) + ")");
}

TEST_F(AddSymbolsTest, AWarningSectionLargerThanTheFileIsRefused) {
  file_handle a = input("a.o", "a.s", R"(
    .section .gnu.warning.f,"",@progbits
    .ascii "f warns"
  )");
  ASSERT_NE(a, nullptr);
  asection *w = zorv_get_section_by_name(a.get(), ".gnu.warning.f");
  ASSERT_NE(w, nullptr);
  // Changes the section in memory and leaves the file alone: 2^44 bytes is 16 TiB, far past the
  // end of this small object.
  w->size = uint64_t(1) << 44;
  test_link link;
  EXPECT_FALSE(link.add(a.get()));
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
}

TEST_F(AddSymbolsTest, CommonTypeConversionFollowsTheSetting) {
  test_link link(zorv_link_output_relocatable);
  struct row {
    unsigned setting;
    int expected;
  };
  // Setting 0 leaves the type as it is, 1 turns it into STT_COMMON and 2 into STT_OBJECT.
  for (row r : {row{0, STT_OBJECT}, row{1, STT_COMMON}, row{2, STT_OBJECT}}) {
    link.info.elf_stt_common = r.setting;
    EXPECT_EQ(elf_link_convert_common_type(&link.info, STT_OBJECT), r.expected);
  }
  // Starting from STT_OBJECT, settings 0 and 2 give the same answer. Starting from STT_COMMON
  // shows that 2 does convert.
  link.info.elf_stt_common = 2;
  EXPECT_EQ(elf_link_convert_common_type(&link.info, STT_COMMON), STT_OBJECT);
}

// ---------------------------------------------------------------------------
// Shared libraries: the cross C library

const char *const libc_path = "/usr/riscv64-linux-gnu/lib/libc.so.6";

// Adds the need for an installed RISC-V C library to the need for the tools. Its tests use a real
// library, since versions, weak aliases and needs all come together there.
class SharedLibraryTest : public AddSymbolsTest {
protected:
  void SetUp() override {
    AddSymbolsTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to look for it
    // and stop too.
    if (IsSkipped()) return;
    if (!std::filesystem::exists(libc_path)) GTEST_SKIP() << libc_path << " is not installed";
  }
  // The file opened is the same whatever name is given. The name is what the descriptor goes by in
  // messages and logs.
  file_handle libc(const char *name = "libc.so.6") { return open_input(libc_path, name); }
  file_handle user(const std::string &source) { return input("user.o", "user.c", source); }
};

TEST_F(SharedLibraryTest, DefinitionsNeedsAndVersionsOfTheCLibrary) {
  file_handle u = user("#include <stdio.h>\nint main(void) { return printf(\"hi\"); }\n");
  file_handle c = libc();
  ASSERT_TRUE(u && c);
  test_link link;
  // The program goes in first, so its reference to printf is waiting when the library's definition
  // arrives.
  ASSERT_TRUE(link.add(u.get()));
  ASSERT_TRUE(link.add(c.get())) << zorv_error_message(zorv_get_error());

  // Its name for DT_NEEDED, the library it needs, and it is loaded once.
  EXPECT_STREQ(zorv_elf_get_dt_needed_name(c.get()), "libc.so.6");
  std::vector<std::string> needed;
  for (zorv_link_needed_list *n = link.htab->needed; n != nullptr; n = n->next) {
    // The add records who asked for each needed library, and here that can be no one but the C
    // library.
    EXPECT_EQ(n->by, c.get());
    needed.push_back(n->name);
  }
  EXPECT_TRUE(contains(needed, "ld-linux-riscv64-lp64d.so.1")) << ::testing::PrintToString(needed);
  ASSERT_NE(link.htab->loaded, nullptr);
  EXPECT_EQ(link.htab->loaded->file, c.get());
  EXPECT_EQ(link.htab->loaded->next, nullptr);
  EXPECT_TRUE(link.htab->dynamic_sections_created);
  // Its sections never reach the output.
  EXPECT_EQ(c->sections, nullptr);

  // printf: the reference of the program is now the library's default
  // version; the plain name leads to it.
  elf_link_hash_entry *plain = link.lookup("printf");
  ASSERT_NE(plain, nullptr);
  elf_link_hash_entry *def = elf_follow_link(plain);
  EXPECT_EQ(def->root.type, zorv_link_hash_defined);
  // Tests that the name starts with this prefix. The rest of the version is left open, since it
  // belongs to the installed library.
  EXPECT_EQ(std::string(def->root.root.string).rfind("printf@@GLIBC_", 0), 0u)
      << def->root.root.string;
  // A definition from a shared library together with a reference from a regular object is what
  // makes the symbol dynamic. qsort below has the first without the second and stays out.
  EXPECT_TRUE(def->shared_definition);
  EXPECT_TRUE(def->regular_reference);
  EXPECT_EQ(def->type, STT_FUNC);
  EXPECT_NE(def->dynsym_index, -1);
  EXPECT_NE(def->version.verdef, nullptr);
  // The name in .dynstr carries no version, although the entry is called printf@@GLIBC_ and more.
  // The version is kept apart, in verdef.
  EXPECT_EQ(dynstr_name(link, def), "printf");

  // The library's own references carry the version it needs: x@V.
  elf_link_hash_entry *need = link.lookup("_dl_argv@GLIBC_PRIVATE");
  ASSERT_NE(need, nullptr);
  EXPECT_EQ(need->root.type, zorv_link_hash_undefined);
  EXPECT_EQ(need->root.u.undef.owner, c.get());
  EXPECT_TRUE(need->shared_reference);
  EXPECT_EQ(need->versioned, elf_versioned_hidden);
  // A version bound with a single @ does not answer to the plain name, so no entry for it appears.
  EXPECT_EQ(link.lookup("_dl_argv"), nullptr);

  // A symbol the program does not use is defined but not dynamic.
  elf_link_hash_entry *unused = link.lookup("qsort", true);
  ASSERT_NE(unused, nullptr);
  // Holds for the definition itself. The plain name is an indirect entry, so the lookup is asked
  // with true.
  EXPECT_EQ(unused->root.type, zorv_link_hash_defined);
  EXPECT_TRUE(unused->shared_definition);
  EXPECT_EQ(unused->dynsym_index, -1);

  // Weak data with a strong alias at the same place: environ and __environ.
  elf_link_hash_entry *weak = link.lookup("environ", true);
  ASSERT_NE(weak, nullptr);
  ASSERT_EQ(weak->root.type, zorv_link_hash_defweak);
  EXPECT_TRUE(weak->is_weak_alias);
  ASSERT_NE(weak->aux.alias, nullptr);
  elf_link_hash_entry *strong = weak->aux.alias;
  EXPECT_EQ(strong->root.type, zorv_link_hash_defined);
  // Same section and same value: the two names stand for one object, which is the ground for tying
  // them together.
  EXPECT_EQ(strong->root.u.def.value, weak->root.u.def.value);
  EXPECT_EQ(strong->root.u.def.section, weak->root.u.def.section);
  // The ring closes through the weak entry.
  elf_link_hash_entry *t = strong;
  int steps = 0;
  // Walks to the entry just before strong. In a ring of strong and weak alone that takes one step
  // and ends at weak. The bound of 16 ends the walk if the ring never comes back to strong.
  while (t->aux.alias != strong && steps++ < 16)
    t = t->aux.alias;
  EXPECT_EQ(t->aux.alias, strong);
}

TEST_F(SharedLibraryTest, ALibraryIsAddedOnceWhateverItsFileName) {
  file_handle u = user("int main(void) { return 0; }\n");
  file_handle first = libc("libc.so.6");
  // The same file under another name. What the two copies share is the SONAME, and that is what
  // has to be recognised.
  file_handle second = libc("other/libc.so.6");
  ASSERT_TRUE(u && first && second);
  test_link link;
  ASSERT_TRUE(link.add(u.get()));
  ASSERT_TRUE(link.add(first.get()));
  size_t entries = link.htab->root.table.count;
  size_t needed = 0;
  for (zorv_link_needed_list *n = link.htab->needed; n != nullptr; n = n->next)
    ++needed;
  ASSERT_TRUE(link.add(second.get()));
  // No new names may appear in the table, and the second file gets no symbol slots, so its symbols
  // were not loaded at all.
  EXPECT_EQ(link.htab->root.table.count, entries);
  EXPECT_EQ(elf_tdata(second.get())->sym_hashes, nullptr);
  EXPECT_EQ(link.htab->loaded->file, first.get());
  EXPECT_EQ(link.htab->loaded->next, nullptr);
  // The second copy's needs are still read (the front end loads them once).
  size_t needed_after = 0;
  for (zorv_link_needed_list *n = link.htab->needed; n != nullptr; n = n->next)
    ++needed_after;
  // If the first copy recorded one need, the list now has two entries: duplicates are kept and not
  // merged.
  EXPECT_EQ(needed_after, 2 * needed);
}

TEST_F(SharedLibraryTest, SharedLibraryCannotGoIntoARelocatableLink) {
  file_handle c = libc();
  ASSERT_NE(c, nullptr);
  test_link link(zorv_link_output_relocatable);
  EXPECT_FALSE(link.add(c.get()));
  // The refusal is of the kind of operation, so it does not depend on what the library contains.
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
}

// A snapshot of everything an as-needed library may touch.
struct table_state {
  // One line for each entry, in bucket and chain order, so an entry that comes back in another
  // place counts as a difference.
  std::vector<std::string> entries;
  uint32_t count = 0, size = 0;
  // Compared as pointers: the undefined list has to begin and end at the same entries, not just at
  // ones with equal names.
  zorv_link_hash_entry *undefs = nullptr, *undefs_tail = nullptr;
  size_t dynstr_entries = 0;
  std::vector<uint32_t> dynstr_refs;
  bool operator==(const table_state &) const = default;
};

// Writes the parts of an entry that a library may change as text, so that a mismatch can be read
// in the test output. The flags are digits in a fixed order: a symbol that is defined in a regular
// object and nothing more starts with 01000.
std::string entry_line(elf_link_hash_entry *h) {
  std::string s = h->root.root.string;
  s += " t=" + std::to_string(h->root.type) + " et=" + std::to_string(h->type) +
       " sz=" + std::to_string(h->size) + " dyn=" + std::to_string(h->dynsym_index) +
       " flags=" + std::to_string(h->regular_reference) + std::to_string(h->regular_definition) +
       std::to_string(h->shared_reference) + std::to_string(h->shared_definition) +
       std::to_string(h->shared_nonweak_reference) + std::to_string(h->versioned);
  // The union is read according to the type: a definition has a section with an owner, an
  // undefined entry has just an owner. Other types add nothing, since neither part is valid for
  // them.
  if (h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak)
    s += " in " + name_of(h->root.u.def.section->owner);
  if (h->root.type == zorv_link_hash_undefined || h->root.type == zorv_link_hash_undefweak)
    s += " by " + name_of(h->root.u.undef.owner);
  return s;
}

table_state state_of(test_link &link) {
  table_state st;
  zorv_hash_table &t = link.htab->root.table;
  // Visits the buckets directly and does not look names up, so entries that should have gone are
  // seen as well.
  for (uint32_t i = 0; i < t.size; ++i)
    for (zorv_hash_entry *p = t.table[i]; p != nullptr; p = p->next)
      st.entries.push_back(entry_line(elf_entry(reinterpret_cast<zorv_link_hash_entry *>(p))));
  st.count = t.count;
  // The bucket count is compared too, so a table that grew for the library has to shrink back.
  st.size = t.size;
  st.undefs = link.htab->root.undefs;
  st.undefs_tail = link.htab->root.undefs_tail;
  if (link.htab->dynstr != nullptr) {
    st.dynstr_entries = _zorv_elf_strtab_count(link.htab->dynstr);
    // Starts at 1 because index 0 stands for no name. The reference counts show whether names the
    // library shared with the program were released again.
    for (size_t i = 1; i < st.dynstr_entries; ++i)
      st.dynstr_refs.push_back(_zorv_elf_strtab_refcount(link.htab->dynstr, i));
  }
  return st;
}

// The table is saved and put back by the pool in runs of buckets, each
// where the runs before it end; with any number of threads it comes back
// as it was. With the many names of the second user, the library's names
// make the table grow, which links its entries anew.
TEST_F(SharedLibraryTest, AnUnneededAsNeededLibraryLeavesTheTableUnchanged) {
  // The thread count is a setting of the whole process, so it is kept here and put back at the end
  // for the tests that follow.
  unsigned threads_before = util_thread_count();
  std::string many = "int exported = 1; int main(void) { return exported; }\n";
  // Adds f0 to f1999, which fills the table so far that the library's names push it over its
  // limit.
  for (int i = 0; i < 2000; i++)
    many += "int f" + std::to_string(i) + "(void) { return " + std::to_string(i) + "; }\n";
  // Four thread counts with two sources each make eight rounds, every one with its own inputs and
  // link.
  for (unsigned threads : {1u, 2u, 3u, 16u})
  for (const std::string &source :
       {std::string("int exported = 1; int main(void) { return exported; }\n"), many}) {
    SCOPED_TRACE(testing::Message() << threads << " threads, " << source.size() << " bytes");
    util_set_thread_count(threads);
    // The log is compared as a whole below, so lines from an earlier round must not be left in it.
    link_log().clear();
    // A shared output so that .dynstr already holds names when the library comes.
    file_handle u = user(source);
    file_handle c = libc();
    ASSERT_TRUE(u && c);
    test_link link(zorv_link_output_shared);
    ASSERT_TRUE(link.add(u.get()));
    // With a smaller table the work might fit in one run, and the joining of runs would go
    // untested.
    ASSERT_GT(link.htab->root.table.size, 2048u) << "the table must hold several runs";
    // Has to be set before the add, which decides from it whether the library may be taken back.
    zorv_elf_set_dyn_lib_class(c.get(), DYN_AS_NEEDED);
    table_state before = state_of(link);
    // Marks the current end of the table's memory. One byte takes up 8 after rounding, so if
    // everything given out since is returned, the next request lands exactly 8 bytes further on.
    // Any other distance means that memory was kept.
    void *mark_before = zorv_hash_allocate(&link.htab->root.table, 1);

    ASSERT_TRUE(link.add(c.get()));
    EXPECT_EQ(state_of(link), before);
    // The memory the library's entries took was given back.
    EXPECT_EQ(zorv_hash_allocate(&link.htab->root.table, 1), static_cast<char *>(mark_before) + 8);
    // The library must be off the loaded list as well, or a later request for it would count as
    // already met.
    EXPECT_EQ(link.htab->loaded, nullptr);
    EXPECT_EQ(zorv_elf_get_dyn_lib_class(c.get()), int(DYN_AS_NEEDED));
    // Notice 0 comes at the start and notice 1 when the library is taken back. One that stays ends
    // with notice 2, as the next test shows.
    EXPECT_EQ(link_log(),
              (std::vector<std::string>{"notice(libc.so.6,0)", "notice(libc.so.6,1)"}));
    // Neither source uses printf, so its name could only have come from the library.
    EXPECT_EQ(link.lookup("printf"), nullptr);
  }
  util_set_thread_count(threads_before);
}

TEST_F(SharedLibraryTest, ANeededAsNeededLibraryStays) {
  // The call to abort is a reference the library satisfies, and that is enough to keep it.
  file_handle u = user("#include <stdlib.h>\nint main(void) { abort(); }\n");
  file_handle c = libc();
  ASSERT_TRUE(u && c);
  test_link link;
  ASSERT_TRUE(link.add(u.get()));
  zorv_elf_set_dyn_lib_class(c.get(), DYN_AS_NEEDED);
  ASSERT_TRUE(link.add(c.get()));
  // The class falls back to 0: once it is needed, the library is treated like one that was asked
  // for plainly.
  EXPECT_EQ(zorv_elf_get_dyn_lib_class(c.get()), 0);
  ASSERT_NE(link.htab->loaded, nullptr);
  EXPECT_EQ(link.htab->loaded->file, c.get());
  EXPECT_TRUE(contains(link_log(), "notice(libc.so.6,0)"));
  // Notice 2 replaces the notice 1 of a library that is taken back.
  EXPECT_TRUE(contains(link_log(), "notice(libc.so.6,2)"));
  // The map file learns why.
  EXPECT_TRUE(contains(link_log(), "map:libc.so.6 (user.o) abort@@GLIBC_2.27"))
      << ::testing::PrintToString(link_log());
  elf_link_hash_entry *h = link.lookup("abort", true);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->root.type, zorv_link_hash_defined);
}

// A library loaded because another needs it (DT_NEEDED class) that may not
// be named: a regular reference it satisfies is an error.
TEST_F(SharedLibraryTest, ANoNeededLibraryCannotSatisfyAReference) {
  file_handle u = user("#include <stdlib.h>\nint main(void) { abort(); }\n");
  file_handle c = libc();
  ASSERT_TRUE(u && c);
  test_link link;
  ASSERT_TRUE(link.add(u.get()));
  // The two flags work together: the first says how the library came in, the second that it may
  // not be used to settle references of the program.
  zorv_elf_set_dyn_lib_class(c.get(), DYN_DT_NEEDED | DYN_NO_NEEDED);
  message_capture messages;
  EXPECT_FALSE(link.add(c.get()));
  EXPECT_EQ(zorv_get_error(), zorv_error_missing_dso);
  ASSERT_FALSE(messages.messages().empty());
  // Takes the last message, since others may come before it. It names the file that refers to the
  // symbol and not the library that has it.
  EXPECT_EQ(messages.messages().back(),
            "user.o: undefined reference to symbol 'abort@@GLIBC_2.27'");
}

TEST_F(SharedLibraryTest, NeededListStopsAtLibrariesThatAreNeeded) {
  // Three libraries as the front end sees them: "a" (needed) needs "b";
  // "c" (as-needed) needs "d".
  zorv *fa = _zorv_new_descriptor();
  zorv *fc = _zorv_new_descriptor();
  // Take ownership at once, before the assertions in the loop below can leave the test.
  file_handle ga(fa), gc(fc);
  for (zorv *f : {fa, fc}) {
    f->target = &riscv_elf64_vec;
    f->format = zorv_object;
    // Gives the descriptor its ELF data. The names and the class set below are stored there, so
    // this has to come first.
    ASSERT_TRUE(zorv_elf_make_object(f));
  }
  elf_tdata(fa)->dt_name = "a";
  elf_tdata(fc)->dt_name = "c";
  elf_tdata(fc)->dyn_lib_class = DYN_AS_NEEDED;
  // The nodes live on the stack and are linked by hand. The list reads "b" needed by "a", then "d"
  // needed by "c".
  zorv_link_needed_list nd{nullptr, fc, "d"};
  zorv_link_needed_list nb{&nd, fa, "b"};
  // "a" is not as-needed, so its need counts at once.
  EXPECT_TRUE(elf_link_on_needed_list("b", &nb, nullptr));
  // "d" is asked for by "c" alone, which is as-needed and which nothing on the list needs, so it
  // does not count. "e" is not on the list at all.
  EXPECT_FALSE(elf_link_on_needed_list("d", &nb, nullptr));
  EXPECT_FALSE(elf_link_on_needed_list("e", &nb, nullptr));
  // "c" becomes needed when "a" needs it too, named before "d".
  zorv_link_needed_list nc{&nd, fa, "c"};
  // The list is now "b", "c", "d". The search for "d" finds "c" as the one asking, and "c" is
  // itself needed by "a" earlier on.
  nb.next = &nc;
  EXPECT_TRUE(elf_link_on_needed_list("d", &nb, nullptr));
  // Named after "d" it does not count for it.
  nb.next = &nd;
  nd.next = &nc;
  // Needed because nc still points at nd from before, and the list would otherwise run in a
  // circle.
  nc.next = nullptr;
  EXPECT_FALSE(elf_link_on_needed_list("d", &nb, nullptr));
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// What a shared object's .dynamic tells

// "\0liba.so\0libb.so\0/r1\0/r2\0/run\0libx.so.2\0": offsets 1, 9, 17, 21, 25, 30.
const char *const dynstr_hex =
    "006c6962612e736f006c6962622e736f002f7231002f7232002f72756e006c6962782e736f2e3200";

// For the name and path tags the value is an offset into the string table above, and for
// DT_FLAGS_1 it is a set of bits.
struct dyn_entry {
  const char *tag;
  uint64_t value;
};

struct dynamic_case {
  const char *title;
  std::vector<dyn_entry> entries;
  const char *stored_name; // given by the front end, or null
  std::vector<std::string> needed;
  std::vector<std::string> runpath;
  // Where neither a SONAME nor a stored name is given, this is lib.so, the name the file is opened
  // under.
  const char *dt_name;
  bool is_pie;
};

// In the first case 17 gives /r1, 25 then gives /run and throws /r1 out, and 21 would give /r2 but
// comes too late, so /run is left alone. The third case has both a stored name and a SONAME, and
// the SONAME at offset 30 wins.
const dynamic_case dynamic_cases[] = {
    {"DT_RUNPATH replaces an earlier DT_RPATH and a later one is ignored",
     {{"DT_RPATH", 17}, {"DT_RUNPATH", 25}, {"DT_RPATH", 21}},
     nullptr,
     {},
     {"/run"},
     "lib.so",
     false},
    {"DT_RPATH entries in order",
     {{"DT_RPATH", 17}, {"DT_RPATH", 21}},
     nullptr,
     {},
     {"/r1", "/r2"},
     "lib.so",
     false},
    {"DT_NEEDED entries in order; the SONAME names the library",
     {{"DT_NEEDED", 1}, {"DT_SONAME", 30}, {"DT_NEEDED", 9}},
     "stored.so",
     {"liba.so", "libb.so"},
     {},
     "libx.so.2",
     false},
    {"without a SONAME the name the front end stored",
     {{"DT_NEEDED", 9}},
     "stored.so",
     {"libb.so"},
     {},
     "stored.so",
     false},
    {"entries after DT_NULL still count; DF_1_PIE marks a PIE",
     {{"DT_NULL", 0}, {"DT_FLAGS_1", 0x08000000}, {"DT_NEEDED", 1}},
     nullptr,
     {"liba.so"},
     {},
     "lib.so",
     true},
};

// Does not build on AddSymbolsTest, because these inputs are made from YAML and need no compiler.
class DynamicSectionTest : public ::testing::TestWithParam<dynamic_case> {};

TEST_P(DynamicSectionTest, NamesNeedsAndRunPaths) {
  const dynamic_case &c = GetParam();
  SCOPED_TRACE(c.title);
  if (!have_tool(elf_fixture::yaml2obj)) GTEST_SKIP() << "yaml2obj is needed";
  // The Link field ties .dynamic to .dynstr, which is how the offsets in the entries find their
  // strings.
  std::string yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_DYN
  Machine: EM_RISCV
Sections:
  - Name: .dynstr
    Type: SHT_STRTAB
    Flags: [ SHF_ALLOC ]
    Content: ")" + std::string(dynstr_hex) +
                     R"("
  - Name: .dynamic
    Type: SHT_DYNAMIC
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Link: .dynstr
    Entries:
)";
  // The spaces matter: they put each tag in the Entries list that the text above leaves open. The
  // values are written in decimal.
  for (const dyn_entry &e : c.entries)
    yaml +=
        "      - Tag: " + std::string(e.tag) + "\n        Value: " + std::to_string(e.value) + "\n";
  temp_dir dir;
  std::string path = dir.write("lib.so", elf_fixture::from_yaml(dir, yaml));
  file_handle lib = open_input(path, "lib.so");
  ASSERT_NE(lib, nullptr);
  // Has to come before the add, which settles the final name from the SONAME, the stored name and
  // the file name in that order.
  if (c.stored_name != nullptr) zorv_elf_set_dt_needed_name(lib.get(), c.stored_name);

  test_link link;
  ASSERT_TRUE(link.add(lib.get())) << zorv_error_message(zorv_get_error());
  std::vector<std::string> needed, runpath;
  // Followed from the head without sorting, so the order of the DT_NEEDED entries is tested along
  // with the names.
  for (zorv_link_needed_list *n = link.htab->needed; n != nullptr; n = n->next) {
    EXPECT_EQ(n->by, lib.get());
    needed.push_back(n->name);
  }
  // The paths of DT_RPATH and DT_RUNPATH end up on this one list, so the comparison shows which of
  // them survived.
  for (zorv_link_needed_list *n = link.htab->runpath; n != nullptr; n = n->next)
    runpath.push_back(n->name);
  EXPECT_EQ(needed, c.needed);
  EXPECT_EQ(runpath, c.runpath);
  EXPECT_STREQ(zorv_elf_get_dt_needed_name(lib.get()), c.dt_name);
  EXPECT_EQ(bool(elf_tdata(lib.get())->is_pie), c.is_pie);
}

INSTANTIATE_TEST_SUITE_P(Tags, DynamicSectionTest, ::testing::ValuesIn(dynamic_cases));

} // namespace
