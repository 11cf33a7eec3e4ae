// Import Library Format members: the object built for each kind of import,
// the names it imports, and the members that are refused.
#include "pe_fixture.h"

#include "objfile/formats/pe.h"

using namespace formats_fixture;
using namespace pe_fixture;

namespace {

// Feeds hand-made import members to the object reader and checks what comes back: sections,
// symbols, relocations, or an error and its message. The struct below carries most tests: it
// writes the bytes to a temporary directory, opens them and reads the symbol table at once, so a
// test must check f before using anything else. The refusal test goes through raw_error instead,
// and the archive test walks two members in one library. Because dir is declared before f, the
// file is closed before its directory object is destroyed.
struct member {
  temp_dir dir;
  file_handle f;
  std::vector<asymbol *> syms;
  member(const std::string &bytes) {
    f = open_input(dir.write("m.o", bytes), nullptr);
    if (!f) return;
    // The upper bound is in bytes, so it is divided into pointer slots. The table is then cut to
    // the number of symbols really returned; a negative result leaves it empty.
    long n = f->target->symtab_upper_bound(f.get());
    syms.resize(size_t(n) / sizeof(asymbol *));
    long c = f->target->canonicalize_symtab(f.get(), syms.data());
    syms.resize(c > 0 ? size_t(c) : 0);
  }
  std::string contents(const char *name) {
    asection *s = zorv_get_section_by_name(f.get(), name);
    return s ? section_bytes(f.get(), s) : "<none>";
  }
};

// Ends every string with its own NUL, the last one included: {"func", "a.b.dll"} becomes 5 + 8 =
// 13 bytes. The refusal cases build unterminated blocks by hand because this helper cannot.
std::string strings(std::initializer_list<std::string> list) {
  std::string s;
  for (const std::string &e : list)
    s += e + '\0';
  return s;
}

TEST(pe_ilf, code_import_by_name) {
  message_log log;
  member m(ilf_member(0x5064, 0x12, 0, 1, strings({"func", "a.b.dll"})));
  ASSERT_TRUE(m.f);
  std::vector<std::string> names;
  for (asymbol *s : m.syms)
    names.push_back(s->name);
  // The order matters as well as the names, since the checks below index into m.syms. The
  // descriptor symbol loses just the last extension of the DLL name: "a.b.dll" gives "a.b".
  EXPECT_EQ(names, (std::vector<std::string>{".idata$4", ".idata$5", ".idata$6", "__imp_func",
                                             ".text", "func", "__IMPORT_DESCRIPTOR_a.b"}));
  // Section symbols are local only; numbering starts at 1.
  EXPECT_EQ(m.syms[0]->flags, SYM_LOCAL);
  EXPECT_EQ(m.syms[0]->section->target_index, 1);
  EXPECT_EQ(m.syms[3]->flags, SYM_GLOBAL);
  EXPECT_EQ(m.syms[5]->flags, SYM_GLOBAL | SYM_FUNCTION | SYM_NOT_AT_END);
  // The descriptor is a reference, not a definition: the member names it and leaves it for the
  // link to resolve.
  EXPECT_TRUE(zorv_is_und_section(m.syms[6]->section));
  // The hint 0x12 comes first as two little-endian bytes, then the name and its NUL. That is 2 + 4
  // + 1 = 7 bytes, so one more zero brings the entry to an even 8. The explicit count of 6 keeps
  // both NULs in the expected string.
  EXPECT_EQ(m.contents(".idata$6"), bytes_of({0x12, 0x00}) + std::string("func\0\0", 6));
  EXPECT_EQ(m.contents(".text"), bytes_of({0x73, 0x00, 0x10, 0x00}));
  asection *text = zorv_get_section_by_name(m.f.get(), ".text");
  EXPECT_EQ(text->flags & SEC_CODE, SEC_CODE);
  // Relocations: .idata$4 and .idata$5 against .idata$6; .text against __imp_func.
  asection *id4 = zorv_get_section_by_name(m.f.get(), ".idata$4");
  std::vector<arelent *> rels(8);
  // Passing m.syms lets the relocation refer to its target by a pointer into that table, which is
  // why the name is read through two levels of indirection.
  ASSERT_EQ(m.f->target->canonicalize_reloc(m.f.get(), id4, rels.data(), m.syms.data()), 1);
  EXPECT_STREQ((*rels[0]->sym_ptr_ptr)->name, ".idata$6");
  ASSERT_EQ(m.f->target->canonicalize_reloc(m.f.get(), text, rels.data(), m.syms.data()), 1);
  EXPECT_STREQ((*rels[0]->sym_ptr_ptr)->name, "__imp_func");
  // No howto is attached to this relocation, so code that walks these entries has to allow for
  // null.
  EXPECT_EQ(rels[0]->howto, nullptr);
  EXPECT_TRUE(log.lines.empty());
}

TEST(pe_ilf, imported_names) {
  struct name_case {
    unsigned name_type;
    std::string block;
    std::string want; // hint/name text
  };
  // Type 3 cuts the name at the later '@' but keeps the underscore, so "_foo@12" gives "_foo".
  // Type 2 drops one leading '?' or '@', type 1 leaves the name as it is, and type 4 takes the
  // third string of the block in place of the first.
  const name_case cases[] = {
      {3, strings({"_foo@12", "x.dll"}), "_foo"},       {2, strings({"?bar", "x.dll"}), "bar"},
      {2, strings({"@baz", "x.dll"}), "baz"},           {1, strings({"?keep", "x.dll"}), "?keep"},
      {4, strings({"shown", "x.dll", "real"}), "real"},
  };
  for (const name_case &c : cases) {
    message_log log;
    member m(ilf_member(0x5064, 7, 1, c.name_type, c.block));
    ASSERT_TRUE(m.f) << c.want;
    std::string id6 = m.contents(".idata$6");
    // Skips the two hint bytes and compares one byte past the name. That NUL is what catches a
    // name cut too late: "_foo@12" would show '@' where the terminator belongs.
    EXPECT_EQ(id6.substr(2, c.want.size() + 1), c.want + '\0') << c.want;
    // A data import has no .text and no plain symbol.
    EXPECT_EQ(m.contents(".text"), "<none>");
    // The code import above has seven symbols; without .text and the plain name, five remain.
    EXPECT_EQ(m.syms.size(), 5u);
  }
}

TEST(pe_ilf, import_by_ordinal_and_constant) {
  message_log log;
  // Import type 2 is a constant, and name type 0 means the number 7 is an ordinal rather than a
  // hint.
  member m(ilf_member(0x5064, 7, 2, 0, strings({"konst", "lib.dll"})));
  ASSERT_TRUE(m.f);
  // A 64-bit little-endian thunk, 0x8000000000000007: the top bit marks an import by ordinal and
  // the low bits hold the ordinal. With no name to look up, there is no .idata$6.
  std::string want = bytes_of({7, 0, 0, 0, 0, 0, 0, 0x80});
  EXPECT_EQ(m.contents(".idata$4"), want);
  EXPECT_EQ(m.contents(".idata$5"), want);
  EXPECT_EQ(m.contents(".idata$6"), "<none>");
  std::vector<std::string> names;
  for (asymbol *s : m.syms)
    names.push_back(s->name);
  EXPECT_EQ(names, (std::vector<std::string>{".idata$4", ".idata$5", "__imp_konst", "konst",
                                             "__IMPORT_DESCRIPTOR_lib"}));
  // The plain name of a constant labels the address slot itself, as there is no .text stub for it
  // to name.
  EXPECT_STREQ(m.syms[3]->section->name, ".idata$5");
}

TEST(pe_ilf, refused_members) {
  struct bad_case {
    std::string bytes;
    const char *message; // nullptr: no message
  };
  // The two unterminated blocks fail at different strings. "fx.dll" has no NUL at all, while the
  // two bytes "f\0" end the symbol name properly but leave no DLL name after it. The optional last
  // argument sets the size field apart from the real length of the block.
  const bad_case cases[] = {
      {ilf_member(0x8664, 1, 0, 1, strings({"f", "x.dll"})),
       "recognised but unhandled machine type (0x8664) in Import Library Format archive"},
      {ilf_member(0x1234, 1, 0, 1, strings({"f", "x.dll"})),
       "unrecognised machine type (0x1234) in Import Library Format archive"},
      {ilf_member(0x5064, 1, 0, 1, "", 0), "size field is zero in Import Library Format header"},
      {ilf_member(0x5064, 1, 0, 1, std::string("fx.dll", 6)),
       "string not null terminated in ILF object file"},
      {ilf_member(0x5064, 1, 0, 1, std::string("f\0\0", 2)),
       "string not null terminated in ILF object file"},
      {ilf_member(0x5064, 1, 3, 1, strings({"f", "x.dll"})), "unrecognized import type; 3"},
      {ilf_member(0x5064, 1, 0, 5, strings({"f", "x.dll"})), "unrecognized import name type; 5"},
      {ilf_member(0x5064, 1, 0, 4, strings({"f", "x.dll"})),
       "missing import name for IMPORT_NAME_EXPORTAS for f"},
      {ilf_member(0x5064, 0, 0, 0, strings({"f", "x.dll"})), nullptr},       // ordinal 0
      {ilf_member(0x5064, 1, 0, 1, strings({"f", "x.dll"}), 1000), nullptr}, // truncated
  };
  for (const bad_case &c : cases) {
    // A new log for each case, so that lines[0] below belongs to this case and not to an earlier
    // one.
    message_log log;
    temp_dir dir;
    std::string path = dir.write("m.o", c.bytes);
    zorv_error_type e = raw_error(path, &riscv64_pei_vec);
    EXPECT_NE(e, zorv_error_none) << (c.message ? c.message : "");
    if (c.message) {
      // Must stop the test when nothing was logged, because the next check indexes the first line.
      ASSERT_FALSE(log.lines.empty()) << c.message;
      EXPECT_NE(log.lines[0].find(c.message), std::string::npos) << log.lines[0];
    }
  }
  // SizeOfData past the member: file truncated.
  temp_dir dir;
  message_log log;
  EXPECT_EQ(raw_error(dir.write("t.o", ilf_member(0x5064, 1, 0, 1, strings({"f", "x.dll"}), 1000)),
                      &riscv64_pei_vec),
            zorv_error_file_truncated);
}

TEST(pe_ilf, members_in_an_archive) {
  message_log log;
  temp_dir dir;
  std::string path =
      dir.write("lib.a", archive({{"a.o", ilf_member(0x5064, 1, 0, 1, strings({"fa", "x.dll"}))},
                                  {"b.o", ilf_member(0x5064, 2, 0, 1, strings({"fb", "x.dll"}))}}));
  zorv *ar = zorv_openr(path.c_str(), nullptr);
  ASSERT_NE(ar, nullptr);
  ASSERT_TRUE(zorv_check_format(ar, zorv_archive));
  std::vector<std::string> seen;
  // Null asks for the first member; after that the previous member is the cursor, so it has to
  // stay open until the next one is fetched.
  for (zorv *m = zorv_open_next_member(ar, nullptr); m != nullptr;
       m = zorv_open_next_member(ar, m)) {
    ASSERT_TRUE(zorv_check_format(m, zorv_object));
    long n = m->target->symtab_upper_bound(m);
    std::vector<asymbol *> syms(size_t(n) / sizeof(asymbol *));
    long c = m->target->canonicalize_symtab(m, syms.data());
    // The function flag picks one name per member: "fa" carries it, whereas "__imp_fa" is merely
    // global. The names are copied into strings, so they outlive the archive closed below.
    for (long i = 0; i < c; ++i)
      if (syms[size_t(i)]->flags & SYM_FUNCTION) seen.push_back(syms[size_t(i)]->name);
  }
  zorv_close(ar);
  EXPECT_EQ(seen, (std::vector<std::string>{"fa", "fb"}));
}

} // namespace
