// The plugin object format: the library loading the test plugin itself
// (qk-test-plugin.so; its options come from QK_TP_OPTIONS), the symbol
// table made of what the plugin described, and the descriptor numbers an
// input and the members of an archive are opened with.
#include "objfile/formats/plugin.h"

#include "formats_fixture.h"
#include "objfile/core/archive.h"
#include "objfile/core/format.h"
#include "objfile/core/opncls.h"
#include "objfile/core/targets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using formats_fixture::file_handle;
using formats_fixture::message_log;
using formats_fixture::temp_dir;

// Each test names the plugin afresh; the options come from the environment.
struct plugin_env {
  explicit plugin_env(const char *options) {
    zorv_plugin_set_plugin(QK_TEST_PLUGIN);
    if (options != nullptr)
      setenv("QK_TP_OPTIONS", options, 1);
    else
      unsetenv("QK_TP_OPTIONS");
  }
  ~plugin_env() {
    unsetenv("QK_TP_OPTIONS");
    zorv_plugin_set_plugin(nullptr);
  }
};

struct symbol_view {
  std::string name;
  flagword flags;
  flagword section_flags;
  bool undefined;
};

// The file's symbol table, and whether the slot after the last symbol is
// null.
std::vector<symbol_view> symbols_of(zorv *zfile, bool *null_ended, long *bound_out = nullptr) {
  long bound = zfile->target->symtab_upper_bound(zfile);
  if (bound_out != nullptr) *bound_out = bound;
  std::vector<asymbol *> table(size_t(bound) / sizeof(asymbol *) + 1,
                               reinterpret_cast<asymbol *>(1));
  long count = zfile->target->canonicalize_symtab(zfile, table.data());
  std::vector<symbol_view> out;
  for (long i = 0; i < count; ++i)
    out.push_back({table[size_t(i)]->name, table[size_t(i)]->flags,
                   table[size_t(i)]->section->flags,
                   table[size_t(i)]->section == zorv_und_section_ptr});
  *null_ended = count >= 0 && table[size_t(count)] == nullptr;
  return out;
}

file_handle open_plugin_object(const std::string &path) {
  zorv *zfile = zorv_openr(path.c_str(), "plugin");
  return file_handle(zfile);
}

constexpr const char kinds_text[] =
    "QKIR\ndef fn\nweakdef wfn\nundef ext\nweakundef wext\ncommon cm 16\nvar dv data\n"
    "var bv bss\nversion vsym V2\ncomdat key_sym KEY\n";

TEST(PluginFormat, NothingRecognisedWithoutPluginOrProgram) {
  message_log log;
  temp_dir dir;
  std::string path = dir.write("a.qkir", kinds_text);
  file_handle f = open_plugin_object(path);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(zorv_check_format(f.get(), zorv_object));
  EXPECT_FALSE(zorv_plugin_has_loaded_plugins());
}

// Kinds become flags and sections; typed variables go to data and bss; the
// records are copies (the plugin is closed and, with "scribble", has
// overwritten and freed its own); the slot after the last pointer is null.
TEST(PluginFormat, SymbolTableFromTheRecords) {
  struct row {
    const char *options;
    bool typed;
  } rows[] = {{nullptr, false}, {"typed", true}, {"typed,scribble", true}, {"scribble", false}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.options != nullptr ? r.options : "(none)");
    message_log log;
    temp_dir dir;
    plugin_env env(r.options);
    file_handle f = open_plugin_object(dir.write("a.qkir", kinds_text));
    ASSERT_TRUE(zorv_check_format(f.get(), zorv_object));
    EXPECT_TRUE(zorv_plugin_target_p(f->target));
    EXPECT_EQ(f->plugin_state, 1u);
    EXPECT_NE(f->flags & FILE_HAS_SYMS, 0u);
    bool null_ended = false;
    long bound = 0;
    auto syms = symbols_of(f.get(), &null_ended, &bound);
    EXPECT_TRUE(null_ended);
    ASSERT_EQ(syms.size(), 9u);
    EXPECT_EQ(bound, long(10 * sizeof(asymbol *)));
    constexpr flagword text = SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS;
    constexpr flagword data = SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS;
    struct expect {
      const char *name;
      flagword flags;
      flagword section;
      bool undefined;
    } want[] = {
        {"fn", SYM_GLOBAL, text, false},
        {"wfn", SYM_GLOBAL | SYM_WEAK, text, false},
        {"ext", SYM_GLOBAL, 0, true},
        {"wext", SYM_GLOBAL | SYM_WEAK, 0, true},
        {"cm", SYM_GLOBAL, SEC_IS_COMMON, false},
        {"dv", SYM_GLOBAL, r.typed ? data : text, false},
        {"bv", SYM_GLOBAL, r.typed ? SEC_ALLOC : text, false},
        {"vsym", SYM_GLOBAL, text, false},
        {"key_sym", SYM_GLOBAL, text, false},
    };
    for (size_t i = 0; i < 9; ++i) {
      EXPECT_EQ(syms[i].name, want[i].name);
      EXPECT_EQ(syms[i].flags, want[i].flags) << want[i].name;
      EXPECT_EQ(syms[i].undefined, want[i].undefined) << want[i].name;
      if (!want[i].undefined) EXPECT_EQ(syms[i].section_flags, want[i].section) << want[i].name;
    }
  }
}

// Whether the symbols carry a type is a property of the file they were
// added for, not of the attempt that came last.
TEST(PluginFormat, SymbolTypeIsRecordedPerFile) {
  message_log log;
  temp_dir dir;
  file_handle typed, plain;
  {
    plugin_env env("typed");
    typed = open_plugin_object(dir.write("t.qkir", "QKIR\nvar dv data\n"));
    ASSERT_TRUE(zorv_check_format(typed.get(), zorv_object));
  }
  {
    plugin_env env(nullptr);
    plain = open_plugin_object(dir.write("p.qkir", "QKIR\nvar dv data\n"));
    ASSERT_TRUE(zorv_check_format(plain.get(), zorv_object));
  }
  bool null_ended;
  EXPECT_NE(symbols_of(typed.get(), &null_ended)[0].section_flags & SEC_DATA, 0u);
  EXPECT_NE(symbols_of(plain.get(), &null_ended)[0].section_flags & SEC_CODE, 0u);
}

// Claims that go wrong: a failing claim hook (reported, not claimed), a
// negative count (refused), a claim without symbols (an empty table), a
// plugin with only the second claim hook (offered the file all the same).
TEST(PluginFormat, ClaimOutcomes) {
  struct row {
    const char *options;
    bool claimed;
    size_t symbols;
    bool reported; // "plugin reported error claiming file"
  } rows[] = {
      {"fail=claim", false, 0, true},
      // The count is refused, and the plugin passes the failure on.
      {"negcount", false, 0, true},
      {"nosyms", true, 0, false},
      {"claim=v2", true, 1, false},
      {"claim=both", true, 1, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.options);
    message_log log;
    temp_dir dir;
    plugin_env env(r.options);
    file_handle f = open_plugin_object(dir.write("a.qkir", "QKIR\ndef fn\n"));
    EXPECT_EQ(zorv_check_format(f.get(), zorv_object), r.claimed);
    if (r.claimed) {
      bool null_ended = false;
      EXPECT_EQ(symbols_of(f.get(), &null_ended).size(), r.symbols);
      EXPECT_TRUE(null_ended);
      EXPECT_EQ(f->flags & FILE_HAS_SYMS, r.symbols != 0 ? flagword(FILE_HAS_SYMS) : 0u);
    } else {
      EXPECT_EQ(f->plugin_state, 3u);
    }
    bool reported = false;
    for (const std::string &line : message_log::lines)
      if (line.find("plugin reported error claiming file") != std::string::npos) reported = true;
    EXPECT_EQ(reported, r.reported);
  }
}

// A file found not claimed is refused at once the next time, without the
// plugin: even a plugin that cannot be loaded is not tried again.
TEST(PluginFormat, NotClaimedIsRemembered) {
  message_log log;
  temp_dir dir;
  file_handle f;
  {
    plugin_env env(nullptr);
    f = open_plugin_object(dir.write("plain.txt", "not intermediate code\n"));
    EXPECT_FALSE(zorv_check_format(f.get(), zorv_object));
    EXPECT_EQ(f->plugin_state, 3u);
  }
  zorv_plugin_set_plugin("/nonexistent/plugin.so");
  message_log::lines.clear();
  EXPECT_FALSE(zorv_check_format(f.get(), zorv_object));
  EXPECT_TRUE(message_log::lines.empty());
  zorv_plugin_set_plugin(nullptr);
}

// Three members of one archive share one descriptor number; after the last
// release one duplicate of it stays open for later members.
TEST(PluginFormat, ArchiveMembersShareOneDescriptor) {
  message_log log;
  temp_dir dir;
  std::string members[3] = {dir.write("m1.qkir", "QKIR\ndef a\n"),
                            dir.write("m2.qkir", "QKIR\ndef b\n"),
                            dir.write("m3.qkir", "QKIR\ndef c\n")};
  std::string archive = dir.path("lib.a");
  std::string cmd = "cd '" + dir.path("") + "' && llvm-ar-19 rc lib.a m1.qkir m2.qkir m3.qkir";
  ASSERT_EQ(system(cmd.c_str()), 0);
  file_handle ar(zorv_openr(archive.c_str(), "plugin"));
  ASSERT_TRUE(zorv_check_format(ar.get(), zorv_archive));
  std::vector<zorv *> opened;
  std::vector<qk_plugin_input_file> files;
  for (zorv *m = zorv_open_next_member(ar.get(), nullptr); m != nullptr;
       m = zorv_open_next_member(ar.get(), m)) {
    qk_plugin_input_file file{};
    ASSERT_TRUE(zorv_plugin_open_input(m, &file));
    EXPECT_STREQ(file.name, archive.c_str());
    EXPECT_EQ(file.filesize, 11);
    opened.push_back(m);
    files.push_back(file);
  }
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].fd, files[1].fd);
  EXPECT_EQ(files[1].fd, files[2].fd);
  EXPECT_LT(files[0].offset, files[1].offset);
  for (size_t i = 0; i < 3; ++i)
    zorv_plugin_close_file_descriptor(opened[i], files[i].fd);
  EXPECT_GE(ar->plugin_fd, 0);
  EXPECT_EQ(fcntl(files[0].fd, F_GETFD), -1); // the shared number itself was closed
  EXPECT_NE(fcntl(ar->plugin_fd, F_GETFD), -1);
}

// Members of an archive of intermediate code are claimed through their own
// descriptors, quietly, and their symbols are those the plugin described.
TEST(PluginFormat, ArchiveMembersAreClaimed) {
  message_log log;
  temp_dir dir;
  plugin_env env(nullptr);
  dir.write("m1.qkir", "QKIR\ndef a\nundef b\n");
  std::string cmd = "cd '" + dir.path("") + "' && llvm-ar-19 rc lib.a m1.qkir";
  ASSERT_EQ(system(cmd.c_str()), 0);
  file_handle ar(zorv_openr(dir.path("lib.a").c_str(), "plugin"));
  ASSERT_TRUE(zorv_check_format(ar.get(), zorv_archive));
  zorv *m = zorv_open_next_member(ar.get(), nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(zorv_check_format(m, zorv_object));
  bool null_ended = false;
  auto syms = symbols_of(m, &null_ended);
  ASSERT_EQ(syms.size(), 2u);
  EXPECT_EQ(syms[0].name, "a");
  EXPECT_TRUE(syms[1].undefined);
  EXPECT_TRUE(message_log::lines.empty());
}

// Operations that make no sense for intermediate code report and go on.
TEST(PluginFormat, MeaninglessOperationsReport) {
  message_log log;
  temp_dir dir;
  file_handle f(zorv_openr(dir.write("x", "x").c_str(), "plugin"));
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(plugin_vec.copy_private_file_data(f.get(), f.get()));
  EXPECT_EQ(plugin_vec.sizeof_headers(f.get(), nullptr), 0);
  EXPECT_EQ(plugin_vec.core_file_pid(f.get()), 0);
  ASSERT_EQ(message_log::lines.size(), 3u);
  EXPECT_NE(message_log::lines[0].find("plugin:774"), std::string::npos) << message_log::lines[0];
}

} // namespace
