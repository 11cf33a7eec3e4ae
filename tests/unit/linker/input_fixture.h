// Shared pieces of the input-search and loading tests: a scratch directory,
// objects and archives made at test time with the LLVM tools, and a link
// set up far enough that inputs can be opened and their symbols added (the
// RISC-V emulation, an open output with its link hash table).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "linker/qk.h"
#include "linker/qkcallbacks.h"
#include "linker/qkdriver.h"
#include "linker/qkemul.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qkinput.h"
#include "linker/qklang.h"
#include "linker/qklex.h"
#include "linker/qkmisc.h"
#include "objfile/core/zorv.h"

namespace input_fixture {

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a shell command of the test's own (never the linker's); its status.
inline int shell(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// The link state the loader works on, made afresh for every test and
// released after it.
class LinkTest : public ::testing::Test {
protected:
  std::string dir;

  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qk_settings_init(&link_callbacks);
    program_name = "qk";
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    lang_init(false);
    qkexp_init(false);
    qkemul_choose_mode("elf64lriscv");
    command_line.default_target = "elf64-littleriscv";
    current_input_target = command_line.default_target;
    qkfile_add_arch("");
    trace_files = 0;
    char templ[] = "/tmp/qkinput_testXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }

  void TearDown() override {
    // The statements of archive members come from the heap, one each.
    std::vector<lang_input_statement_type *> members;
    for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded)
      if (f->the_zorv != nullptr && f->the_zorv->my_archive != nullptr) members.push_back(f);
    // The output first: its link hash table points into the inputs (the
    // dynamic sections live in one of them).
    if (link_info.output_zorv != nullptr) {
      zorv_already_linked_table_free();
      zorv_close(link_info.output_zorv);
      link_info.output_zorv = nullptr;
      link_info.hash = nullptr;
    }
    // Each file once: archive members go with their archive.
    std::set<zorv *> files;
    for (zorv *z = link_info.input_zorvs; z != nullptr; z = z->link.next)
      files.insert(z->my_archive != nullptr ? z->my_archive : z);
    for (lang_input_statement_type *f = input_statement_chain.head; f != nullptr;
         f = f->next_real_file)
      if (f->the_zorv != nullptr)
        files.insert(f->the_zorv->my_archive != nullptr ? f->the_zorv->my_archive : f->the_zorv);
    for (zorv *z : files)
      zorv_close(z);
    for (lang_input_statement_type *f : members)
      std::free(f);
    kept.clear();
    qklex_reset();
    qkexp_finish(false);
    lang_finish();
    object_stack_free(&stat_obstack, nullptr);
    object_stack_free(&trie_obstack, nullptr);
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    plugin_insert_point = nullptr;
    plugin_undefs_mark = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string path(const std::string &name) const { return dir + "/" + name; }

  // A text that stays put until the test ends (statements keep names).
  std::list<std::string> kept;
  const char *keep(const std::string &text) { return kept.emplace_back(text).c_str(); }

  // An object from assembly text; `target` is a clang target triple.
  std::string object(const std::string &name, const std::string &assembly,
                     const std::string &target = "riscv64-unknown-elf") {
    std::string out = path(name);
    std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    std::string source = out + ".s";
    write_file(source, assembly);
    EXPECT_EQ(shell("clang-19 --target=" + target + " -c '" + source + "' -o '" + out + "'"), 0)
        << name;
    return out;
  }

  // An archive of the given members (paths).
  std::string archive(const std::string &name, std::initializer_list<std::string> members) {
    std::string out = path(name);
    std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    std::string command = "llvm-ar-19 rcs '" + out + "'";
    for (const std::string &m : members)
      command += " '" + m + "'";
    EXPECT_EQ(shell(command), 0) << name;
    return out;
  }

  // Opens the output and its link hash table, as the driver does before the
  // inputs are loaded.
  void open_output() {
    zorv *ofile = zorv_openw(path("a.out").c_str(), "elf64-littleriscv");
    ASSERT_NE(ofile, nullptr);
    ASSERT_TRUE(zorv_set_format(ofile, zorv_object));
    ASSERT_TRUE(ofile->target->set_arch_mach(ofile, zorv_arch_riscv, 0));
    link_info.output_zorv = ofile;
    link_info.hash = ofile->target->link_hash_table_create(ofile);
    ASSERT_NE(link_info.hash, nullptr);
    ASSERT_TRUE(zorv_already_linked_table_init());
  }

  // The type of a symbol in the link hash table; -1 when it is not there.
  static int symbol_type(const char *name) {
    zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, name, false, false, true);
    return h != nullptr ? h->type : -1;
  }

  // The names (local_sym_name) on loaded_file_chain, in order.
  static std::vector<std::string> loaded_names() {
    std::vector<std::string> names;
    for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded)
      names.push_back(f->local_sym_name != nullptr ? f->local_sym_name : "<null>");
    return names;
  }
};

} // namespace input_fixture
