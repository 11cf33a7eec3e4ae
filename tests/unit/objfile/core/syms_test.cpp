/*
 * These tests check the generic symbol helpers: class letters, symbol details, printed flags,
 * local labels, output symbol tables, minisymbols, demangling and group signatures. Most run a
 * table of rows, building a fresh symbol for each one and comparing the result with the expected
 * value. Where a helper calls through a target or a global hook, a fake with static state takes
 * its place, and that state must be set before the call. The demangler and the ELF group hook are
 * shared by the whole process, so the tests that replace them put the old value back.
 */
#include "objfile/core/zorv.h"

#include "section_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace section_fixture;

namespace {

// Shared by the tests that need no special hooks or flavour. It is const, so a test that changes a
// target makes a static one of its own.
const zorv_target test_target = make_target();

// Makes a section that belongs to no file, with every other field zero. Only the name pointer is
// stored, so the string must outlive the section.
asection plain_section(const char *name, flagword flags) {
  asection s{};
  s.name = name;
  s.flags = flags;
  return s;
}

TEST(Symbols, ClassLetters) {
  asection text = plain_section(".text", SEC_CODE | SEC_HAS_CONTENTS | SEC_ALLOC);
  asection data = plain_section(".data", SEC_DATA | SEC_HAS_CONTENTS | SEC_ALLOC);
  asection rodata = plain_section(".rodata", SEC_DATA | SEC_READONLY | SEC_HAS_CONTENTS);
  asection sdata = plain_section(".sdata", SEC_DATA | SEC_SMALL_DATA | SEC_HAS_CONTENTS);
  asection bss = plain_section(".bss", SEC_ALLOC);
  asection sbss = plain_section(".sbss", SEC_ALLOC | SEC_SMALL_DATA);
  asection debug = plain_section(".debug_info", SEC_DEBUGGING | SEC_HAS_CONTENTS);
  asection comment = plain_section(".comment", SEC_READONLY | SEC_HAS_CONTENTS);
  // Contents alone, without a code, data, read-only or debugging flag, give no letter, so even a
  // global symbol here is '?'.
  asection note = plain_section(".note", SEC_HAS_CONTENTS);
  asection scommon = plain_section(".scommon", SEC_IS_COMMON | SEC_SMALL_DATA);
  // From here on the section names matter. ".idata$5", ".idata.x" and ".pdata2" count as the
  // special sections, but ".idatax" does not, because a letter follows the prefix, and it falls
  // back to 'D' from its flags. The name also wins over the flags: ".idata.x" is marked as code
  // and still gives 'i', not 't'.
  asection idata5 = plain_section(".idata$5", SEC_DATA | SEC_HAS_CONTENTS);
  asection idatax = plain_section(".idatax", SEC_DATA | SEC_HAS_CONTENTS);
  asection idata_dot = plain_section(".idata.x", SEC_CODE | SEC_HAS_CONTENTS);
  asection idata = plain_section(".idata", SEC_DATA | SEC_HAS_CONTENTS);
  asection edata = plain_section(".edata", SEC_DATA | SEC_HAS_CONTENTS);
  asection pdata2 = plain_section(".pdata2", SEC_DATA | SEC_HAS_CONTENTS);
  asection drectve = plain_section(".drectve", SEC_HAS_CONTENTS);

  struct row {
    asection *section;
    flagword flags;
    char letter;
  };
  // Global symbols usually get the upper-case letter, even when the local flag is set too.
  // Undefined, weak, unique and indirect-function symbols have letters of their own: a weak one is
  // 'w' when undefined and 'W' when defined, or 'v' and 'V' for objects. With neither scope flag,
  // a symbol in .data is '?', while an undefined one is still 'U'.
  const row rows[] = {
      {&text, SYM_GLOBAL, 'T'},
      {&text, SYM_LOCAL, 't'},
      {&text, SYM_LOCAL | SYM_GLOBAL, 'T'},
      {&data, SYM_GLOBAL, 'D'},
      {&data, SYM_LOCAL, 'd'},
      {&rodata, SYM_GLOBAL, 'R'},
      {&sdata, SYM_LOCAL, 'g'},
      {&bss, SYM_GLOBAL, 'B'},
      {&sbss, SYM_LOCAL, 's'},
      {&debug, SYM_LOCAL, 'N'},
      {&comment, SYM_LOCAL, 'n'},
      {&note, SYM_GLOBAL, '?'},
      {zorv_abs_section_ptr, SYM_LOCAL, 'a'},
      {zorv_abs_section_ptr, SYM_GLOBAL, 'A'},
      {zorv_com_section_ptr, SYM_GLOBAL, 'C'},
      {&scommon, SYM_GLOBAL, 'c'},
      {zorv_und_section_ptr, 0, 'U'},
      {zorv_und_section_ptr, SYM_WEAK, 'w'},
      {zorv_und_section_ptr, SYM_WEAK | SYM_OBJECT, 'v'},
      {zorv_ind_section_ptr, SYM_GLOBAL, 'I'},
      {&text, SYM_GLOBAL | SYM_IFUNC, 'i'},
      {&text, SYM_WEAK, 'W'},
      {&data, SYM_WEAK | SYM_OBJECT, 'V'},
      {&data, SYM_GLOBAL | SYM_UNIQUE, 'u'},
      {&data, 0, '?'},
      {&idata5, SYM_GLOBAL, 'I'},
      {&idatax, SYM_GLOBAL, 'D'},
      {&idata_dot, SYM_LOCAL, 'i'},
      {&idata, SYM_LOCAL, 'i'},
      {&edata, SYM_GLOBAL, 'E'},
      {&pdata2, SYM_LOCAL, 'p'},
      {&drectve, SYM_LOCAL, 'i'},
  };
  for (const row &r : rows) {
    asymbol sym{};
    sym.name = "s";
    sym.section = r.section;
    sym.flags = r.flags;
    EXPECT_EQ(zorv_symbol_class_letter(&sym), r.letter)
        << r.section->name << " flags " << std::hex << r.flags;
  }
  // A symbol without a section, and no symbol at all, both give '?' and must not be dereferenced
  // further.
  asymbol no_section{};
  no_section.flags = SYM_GLOBAL;
  EXPECT_EQ(zorv_symbol_class_letter(&no_section), '?');
  EXPECT_EQ(zorv_symbol_class_letter(nullptr), '?');
}

TEST(Symbols, SymbolInfo) {
  asection text = plain_section(".text", SEC_CODE | SEC_HAS_CONTENTS);
  text.vma = 0x1000;
  struct row {
    asection *section;
    flagword flags;
    const char *name;
    char type;
    zorv_vma value;
    const char *shown_name;
  };
  // A defined symbol's value includes its section's address, 0x1000 + 0x10 = 0x1010. Undefined
  // ones report 0 although their value field also holds 0x10.
  const row rows[] = {
      {&text, SYM_GLOBAL, "main", 'T', 0x1010, "main"},
      {zorv_und_section_ptr, 0, "ext", 'U', 0, "ext"},
      {zorv_und_section_ptr, SYM_WEAK, "wk", 'w', 0, "wk"},
      {zorv_und_section_ptr, SYM_WEAK | SYM_OBJECT, "wo", 'v', 0, "wo"},
      {&text, SYM_LOCAL, zorv_symbol_error_name, 't', 0x1010, "<corrupt>"},
  };
  for (const row &r : rows) {
    asymbol sym{};
    sym.name = r.name;
    sym.section = r.section;
    sym.flags = r.flags;
    sym.value = 0x10;
    struct zorv_symbol_info info{};
    zorv_symbol_info(&sym, &info);
    EXPECT_EQ(info.type, r.type);
    EXPECT_EQ(info.value, r.value);
    EXPECT_STREQ(info.name, r.shown_name);
    // Only the undefined rows expect a value of 0, so that doubles as the expected answer here.
    EXPECT_EQ(zorv_is_undefined_symclass(info.type), r.value == 0);
  }
  // The check depends on case: 'u' is a unique symbol and 'V' a defined weak object, unlike 'U'
  // and 'v'.
  EXPECT_FALSE(zorv_is_undefined_symclass('u'));
  EXPECT_FALSE(zorv_is_undefined_symclass('V'));
}

TEST(Symbols, PrintedFlags) {
  struct row {
    flagword flags;
    const char *text;
  };
  // The text has seven fixed columns: scope, weak, constructor, warning, indirect, debugging or
  // dynamic, and kind. Where two flags compete for a column one wins: global over unique, indirect
  // over ifunc, debugging over dynamic, and function over file and object. Local together with
  // global prints '!'.
  const row rows[] = {
      {0, "       "},
      {SYM_LOCAL | SYM_OBJECT, "l     O"},
      {SYM_GLOBAL | SYM_FUNCTION, "g     F"},
      {SYM_LOCAL | SYM_GLOBAL, "!      "},
      {SYM_UNIQUE | SYM_OBJECT, "u     O"},
      {SYM_GLOBAL | SYM_UNIQUE, "g      "},
      {SYM_WEAK | SYM_CONSTRUCTOR | SYM_WARNING, " wCW   "},
      {SYM_INDIRECT | SYM_IFUNC, "    I  "},
      {SYM_IFUNC | SYM_DYNAMIC, "    iD "},
      {SYM_DEBUGGING | SYM_DYNAMIC | SYM_FILE, "     df"},
      {SYM_FUNCTION | SYM_FILE | SYM_OBJECT, "      F"},
      {SYM_OBJECT, "      O"},
  };
  file_handle f = new_file(&test_target, read_direction);
  asection *text = zorv_make_section(f.get(), ".text");
  text->vma = 0x1000;
  for (const row &r : rows) {
    asymbol sym{};
    sym.section = text;
    sym.value = 0x23;
    sym.flags = r.flags;
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    zorv_print_symbol_value_and_flags(f.get(), out, &sym);
    // The stream has to be closed before buf and len are read, because open_memstream only updates
    // them on a flush or close. The buffer then belongs to the test, which frees it.
    fclose(out);
    std::string text_out(buf, len);
    free(buf);
    char value[32];
    // The expected address, 0x1000 + 0x23, goes through the library's own formatter, so the test
    // does not depend on how many digits the file's addresses get.
    zorv_format_vma(f.get(), value, 0x1023);
    EXPECT_EQ(text_out, std::string(value) + " " + r.text) << std::hex << r.flags;
  }
}

TEST(Symbols, LocalLabels) {
  file_handle f = new_file(&test_target, read_direction);
  struct row {
    const char *name;
    flagword flags;
    bool local_label;
  };
  // The name must look like a local label and the flags must allow it. No flags at all are fine,
  // but global, weak, section or file rule it out even for ".L1". A null name and the error name
  // are turned down as well.
  const row rows[] = {
      {".L1", SYM_LOCAL, true},
      {".L1", 0, true},
      {"x", SYM_LOCAL, false},
      {".L1", SYM_GLOBAL, false},
      {".L1", SYM_WEAK, false},
      {".L1", SYM_SECTION, false},
      {".L1", SYM_FILE, false},
      {nullptr, SYM_LOCAL, false},
      {zorv_symbol_error_name, SYM_LOCAL, false},
  };
  for (const row &r : rows) {
    asymbol sym{};
    sym.name = r.name;
    sym.flags = r.flags;
    sym.section = zorv_abs_section_ptr;
    EXPECT_EQ(zorv_is_local_label(f.get(), &sym), r.local_label)
        << (r.name ? r.name : "(null)") << " " << std::hex << r.flags;
  }
}

TEST(Symbols, EmptySymbolAndOutputTable) {
  file_handle in = new_file(&test_target, read_direction);
  asymbol *sym = _zorv_generic_make_empty_symbol(in.get());
  ASSERT_NE(sym, nullptr);
  EXPECT_EQ(sym->owner_file, in.get());
  EXPECT_EQ(sym->name, nullptr);
  EXPECT_EQ(sym->flags, 0u);
  EXPECT_EQ(sym->section, nullptr);

  asymbol *table[2] = {sym, nullptr};
  zorv_set_error(zorv_error_none);
  // Only a file opened for writing takes an output table: reading, both directions and, further
  // down, an archive are refused.
  EXPECT_FALSE(zorv_set_symtab(in.get(), table, 1));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  file_handle both = new_file(&test_target, both_direction);
  EXPECT_FALSE(zorv_set_symtab(both.get(), table, 1));
  file_handle archive = new_file(&test_target, write_direction);
  archive->format = zorv_archive;
  EXPECT_FALSE(zorv_set_symtab(archive.get(), table, 1));

  file_handle out = new_file(&test_target, write_direction);
  EXPECT_TRUE(zorv_set_symtab(out.get(), table, 1));
  // The file keeps the caller's array itself and not a copy, so the table must stay alive as long
  // as the file uses it.
  EXPECT_EQ(out->outsymbols, table);
  EXPECT_EQ(out->symcount, 1u);
}

// A symbol table whose bound and count the test decides.
struct fake_symtab {
  // The bound is in bytes and includes the closing null pointer, so two symbols need room for
  // three pointers.
  static inline long bound;
  static inline long count;
  static inline asymbol symbols[3];
  static long upper_bound(zorv *) { return bound; }
  static long canonicalize(zorv *, asymbol **out) {
    for (long i = 0; i < count; i++)
      out[i] = &symbols[i];
    // A negative count still writes the null into slot 0, so the caller's buffer needs room for at
    // least one pointer even when the call is to fail.
    out[count > 0 ? count : 0] = nullptr;
    return count;
  }
};

TEST(Symbols, Minisymbols) {
  static zorv_target target = make_target();
  target.symtab_upper_bound = fake_symtab::upper_bound;
  target.canonicalize_symtab = fake_symtab::canonicalize;
  target.dynamic_symtab_upper_bound = fake_symtab::upper_bound;
  target.canonicalize_dynamic_symtab = fake_symtab::canonicalize;
  file_handle f = new_file(&target, read_direction);

  struct row {
    long bound, count;
    bool dynamic;
    long result;
    zorv_error_type error;
  };
  // A negative bound and a negative count both end in -1 with zorv_error_no_symbols, while an
  // empty table gives 0 and leaves the error alone.
  const row rows[] = {
      {3 * sizeof(asymbol *), 2, false, 2, zorv_error_none},
      {3 * sizeof(asymbol *), 2, true, 2, zorv_error_none},
      {0, 0, false, 0, zorv_error_none},
      {sizeof(asymbol *), 0, false, 0, zorv_error_none},
      {-1, 0, false, -1, zorv_error_no_symbols},
      {3 * sizeof(asymbol *), -1, true, -1, zorv_error_no_symbols},
  };
  for (const row &r : rows) {
    fake_symtab::bound = r.bound;
    fake_symtab::count = r.count;
    void *minisyms = nullptr;
    unsigned int size = 0;
    zorv_set_error(zorv_error_none);
    EXPECT_EQ(_zorv_generic_read_minisymbols(f.get(), r.dynamic, &minisyms, &size), r.result);
    EXPECT_EQ(zorv_get_error(), r.error);
    if (r.result > 0) {
      EXPECT_EQ(size, sizeof(asymbol *));
      // Each minisymbol is a pointer to a symbol, but callers know only the entry size, so the
      // walk steps through raw bytes.
      auto *entries = static_cast<char *>(minisyms);
      for (long i = 0; i < r.result; i++)
        EXPECT_EQ(
            _zorv_generic_minisymbol_to_symbol(f.get(), r.dynamic, entries + i * size, nullptr),
            &fake_symtab::symbols[i]);
      // A positive result hands the array to the caller. For zero or failure the pointer stays
      // null and there is nothing to free.
      free(minisyms);
    } else {
      EXPECT_EQ(minisyms, nullptr);
    }
  }
}

// Demangles "_Z3foov" only, and records what it was asked.
struct fake_demangler {
  static inline std::vector<std::pair<std::string, int>> calls;
  static char *demangle(const char *name, int options) {
    calls.emplace_back(name, options);
    // The name goes back as a malloc'd string because the caller releases demangled names with
    // free.
    if (strcmp(name, "_Z3foov") == 0) return strdup("foo()");
    return nullptr;
  }
};

TEST(Symbols, Demangle) {
  static zorv_target underscore = make_target();
  underscore.symbol_leading_char = '_';
  file_handle plain_file = new_file(&test_target, read_direction);
  file_handle underscore_file = new_file(&underscore, read_direction);

  struct row {
    zorv *file;
    const char *name;
    const char *result;    // nullptr: none
    const char *demangled; // what the demangler is asked
  };
  // Leading '.' and '$' characters and everything from the first '@' are set aside, and only the
  // middle is demangled: "$_Z3foov@x@y" asks for "_Z3foov" and returns "$foo()@x@y". If demangling
  // fails the result is null, unless the target's leading '_' was removed; then the rest of the
  // name comes back, so "_.bar@v" gives ".bar@v".
  const row rows[] = {
      {plain_file.get(), "_Z3foov", "foo()", "_Z3foov"},
      {nullptr, "_Z3foov", "foo()", "_Z3foov"},
      {plain_file.get(), "_Z3foov@plt", "foo()@plt", "_Z3foov"},
      {plain_file.get(), "_Z3foov@@VERS_1", "foo()@@VERS_1", "_Z3foov"},
      {plain_file.get(), "..$._Z3foov", "..$.foo()", "_Z3foov"},
      {plain_file.get(), "$_Z3foov@x@y", "$foo()@x@y", "_Z3foov"},
      {plain_file.get(), "bar", nullptr, "bar"},
      {plain_file.get(), ".bar@plt", nullptr, "bar"},
      {underscore_file.get(), "__Z3foov", "foo()", "_Z3foov"},
      {underscore_file.get(), "_bar", "bar", "bar"},
      {underscore_file.get(), "_.bar@v", ".bar@v", "bar"},
      {underscore_file.get(), "bar", nullptr, "bar"},
  };
  zorv_demangler_type previous = zorv_set_demangler(fake_demangler::demangle);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fake_demangler::calls.clear();
    // The options value has to reach the demangler unchanged, which the last check in the loop
    // confirms.
    char *res = zorv_demangle(r.file, r.name, 0x4001);
    if (r.result) {
      ASSERT_NE(res, nullptr);
      EXPECT_STREQ(res, r.result);
    } else {
      EXPECT_EQ(res, nullptr);
    }
    free(res);
    // The loop stops here unless there was exactly one call, since the next lines read calls[0].
    ASSERT_EQ(fake_demangler::calls.size(), 1u);
    EXPECT_EQ(fake_demangler::calls[0].first, r.demangled);
    EXPECT_EQ(fake_demangler::calls[0].second, 0x4001);
  }

  // Without a demangler nothing demangles.
  zorv_set_demangler(nullptr);
  EXPECT_EQ(zorv_demangle(plain_file.get(), "_Z3foov", 0), nullptr);
  // Removing the leading '_' does not depend on a demangler, so a copy of the shortened name still
  // comes back and must be freed.
  char *copy = zorv_demangle(underscore_file.get(), "_bar", 0);
  EXPECT_STREQ(copy, "bar");
  free(copy);
  // Setting a demangler returns the one it replaces, here the null set above, and this call also
  // restores the original.
  EXPECT_EQ(zorv_set_demangler(previous), nullptr);
}

TEST(Symbols, GroupSignature) {
  static zorv_target elf_like = make_target();
  elf_like.flavour = zorv_target_elf_flavour;
  file_handle elf_file = new_file(&elf_like, read_direction);
  file_handle other_file = new_file(&test_target, read_direction);
  asection *elf_group = zorv_make_section_with_flags(elf_file.get(), ".group", SEC_GROUP);
  asection *other_group = zorv_make_section_with_flags(other_file.get(), ".group", SEC_GROUP);
  asymbol sig{};
  asymbol *symbols[2] = {&sig, nullptr};

  // Without the ELF module there is no answer.
  EXPECT_EQ(zorv_group_signature_symbol(elf_group, symbols), nullptr);

  auto *saved = _zorv_elf_group_signature_symbol;
  _zorv_elf_group_signature_symbol = [](asection *, asymbol **syms) { return syms[0]; };
  EXPECT_EQ(zorv_group_signature_symbol(elf_group, symbols), &sig);
  EXPECT_EQ(zorv_group_signature_symbol(elf_group, nullptr), nullptr);
  // The hook is still installed, but this group's file is not of the ELF flavour, so it is not
  // asked.
  EXPECT_EQ(zorv_group_signature_symbol(other_group, symbols), nullptr);
  _zorv_elf_group_signature_symbol = saved;
}

} // namespace
