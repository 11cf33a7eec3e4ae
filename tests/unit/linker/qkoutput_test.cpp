// Output file opening and input compatibility: the choice of the output
// target (by name, by TARGET, by byte order), the refusals (an output that
// is an input, an unknown target, an unwritable path), the output's file
// flags, and the check of loaded inputs against the output.
#include "linker/qkoutput.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <pthread.h>
#include <unistd.h>

#include "input_fixture.h"
#include "linker/qkbuild.h"
#include "linker/qkmain.h"
#include "objfile/core/format.h"
#include "objfile/core/opncls.h"
#include "objfile/core/targets.h"
#include "utility/checked_alloc.h"
#include "utility/thread-pool.h"
#include "tests/unit/utility/memory_limit.h"

namespace {

using input_fixture::LinkTest;

// A copy that lives as long as the statement tree (names kept by statements).
const char *tree_copy(const std::string &text) {
  char *copy = static_cast<char *>(stat_alloc(text.size() + 1));
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

class OutputTest : public LinkTest {
protected:
  void SetUp() override {
    LinkTest::SetUp();
    // What the RISC-V emulation's before-parse hook chooses.
    qkfile_set_output_arch("riscv", zorv_arch_riscv);
  }
  void TearDown() override {
    // An output opened by a test is never committed: its temporary goes.
    output_discard();
    output_target_name = nullptr;
    output_file_opened = false;
    LinkTest::TearDown();
  }

  // Walks a TARGET or OUTPUT statement through the driver's callback.
  static void walk_output(const std::string &name) {
    auto *s =
        new_stat<lang_output_statement_type>(lang_output_statement_enum, current_statement_list);
    s->name = tree_copy(name);
    ::open_output(reinterpret_cast<lang_statement_union_type *>(s));
  }

  // Loads an object as a link input without going through the output
  // checks (lang_check is what is tested).
  void load(const std::string &path) {
    lang_add_input_file(tree_copy(path), lang_input_file_is_file_enum, nullptr);
    open_input_files(root_statement_list.head, nullptr, open_input_normal);
  }
};

TEST(NameCompare, CutsByteOrderWordsAndIgnoresCase) {
  struct compare_case {
    const char *a;
    const char *b;
    int score;
  };
  const compare_case cases[] = {
      {"elf64-littleriscv", "elf64-bigriscv", 110}, // "elf64-riscv" both: 11 * 10
      {"elf64-littleriscv", "elf64-littleriscv", 110},
      {"ELF64-LittleRISCV", "elf64-bigriscv", 110},
      {"elf64-littleriscv", "elf32-bigriscv", 3},
      {"elf64-littleriscv", "elf64-big", 6},
      {"abc", "abd", 2},
      {"", "", 0},
      {"big", "little", 0},         // both empty once cut
      {"elf-bigbig", "elf-big", 4}, // only the first occurrence goes
      {"pei-riscv64-little", "pei-riscv64-big", 120},
  };
  for (const compare_case &c : cases) {
    EXPECT_EQ(name_compare(c.a, c.b), c.score) << c.a << " / " << c.b;
    EXPECT_EQ(name_compare(c.b, c.a), c.score) << c.b << " / " << c.a;
  }
}

TEST_F(OutputTest, ClosestTargetOfTheOtherByteOrder) {
  struct closest_case {
    endian_enum endian;
    const zorv_target *wanted;
    const char *best;
  };
  const closest_case cases[] = {
      {ENDIAN_BIG, &riscv_elf64_vec, "elf64-bigriscv"},
      {ENDIAN_BIG, &riscv_elf32_vec, "elf32-bigriscv"},
      {ENDIAN_LITTLE, &riscv_elf64_be_vec, "elf64-littleriscv"},
      // The generic ELF targets never qualify, even when they are wanted.
      {ENDIAN_LITTLE, &elf64_be_vec, "elf64-littleriscv"},
      {ENDIAN_BIG, &elf32_le_vec, "elf32-bigriscv"},
  };
  for (const closest_case &c : cases) {
    command_line.endian = c.endian;
    closest_target_result = nullptr;
    zorv_iterate_over_targets(closest_target_match, const_cast<zorv_target *>(c.wanted));
    ASSERT_NE(closest_target_result, nullptr) << c.wanted->name;
    EXPECT_STREQ(closest_target_result->name, c.best) << c.wanted->name;
  }
  EXPECT_EQ(zorv_iterate_over_targets(target_name_matches, const_cast<char *>("elf32-bigriscv")),
            &riscv_elf32_be_vec);
  EXPECT_EQ(zorv_iterate_over_targets(target_name_matches, const_cast<char *>("nonesuch")),
            nullptr);
}

TEST_F(OutputTest, OutputTargetAndByteOrder) {
  struct target_case {
    const char *named; // OUTPUT_FORMAT / --oformat, or null
    endian_enum endian;
    const char *opened;
  };
  const target_case cases[] = {
      {nullptr, ENDIAN_UNSET, "elf64-littleriscv"},
      {"elf32-littleriscv", ENDIAN_UNSET, "elf32-littleriscv"},
      {"elf64-littleriscv", ENDIAN_BIG, "elf64-bigriscv"},
      {"elf32-bigriscv", ENDIAN_LITTLE, "elf32-littleriscv"},
      {"elf64-littleriscv", ENDIAN_LITTLE, "elf64-littleriscv"},
  };
  for (const target_case &c : cases) {
    SCOPED_TRACE(c.named != nullptr ? c.named : "default");
    TearDown();
    SetUp();
    output_target_name = c.named;
    command_line.endian = c.endian;
    testing::internal::CaptureStderr();
    walk_output(path("out"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(link_info.output_zorv, nullptr);
    EXPECT_TRUE(output_file_opened);
    EXPECT_STREQ(output_target_name, c.opened);
    EXPECT_STREQ(link_info.output_zorv->target->name, c.opened);
    EXPECT_EQ(link_info.output_zorv->format, zorv_object);
    EXPECT_NE(link_info.hash, nullptr);
    EXPECT_TRUE(zorv_already_linked_table_init()); // the fixture frees it
  }
}

TEST_F(OutputTest, NoTargetOfTheWantedByteOrder) {
  // A format without byte order has no twin and no other target of its flavour.
  output_target_name = "binary";
  command_line.endian = ENDIAN_BIG;
  testing::internal::CaptureStderr();
  lang_apply_endian_request();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qk: warning: could not find any targets that match endianness requirement\n");
  EXPECT_STREQ(output_target_name, "binary");
  // An unknown name is left for the opening to report.
  output_target_name = "nonesuch";
  testing::internal::CaptureStderr();
  lang_apply_endian_request();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(OutputTest, OutputFileFlags) {
  struct flags_case {
    bool demand_paged;
    zorv_link_output_type type;
    bool text_read_only;
    bool traditional;
    bool no_section_header;
    flagword set;
    flagword clear;
  };
  const flags_case cases[] = {
      {true, zorv_link_output_executable, true, false, false, FILE_D_PAGED | FILE_WP_TEXT,
       FILE_TRADITIONAL_FORMAT | FILE_NO_SECTION_HEADER},
      {true, zorv_link_output_relocatable, false, true, true,
       FILE_TRADITIONAL_FORMAT | FILE_NO_SECTION_HEADER, FILE_D_PAGED | FILE_WP_TEXT},
      {false, zorv_link_output_shared, true, false, false, FILE_WP_TEXT, FILE_D_PAGED},
  };
  for (const flags_case &c : cases) {
    TearDown();
    SetUp();
    config.magic_demand_paged = c.demand_paged;
    link_info.output_type = c.type;
    config.text_read_only = c.text_read_only;
    link_info.traditional_format = c.traditional;
    config.no_section_header = c.no_section_header;
    walk_output(path("out"));
    ASSERT_NE(link_info.output_zorv, nullptr);
    EXPECT_EQ(link_info.output_zorv->flags & c.set, c.set);
    EXPECT_EQ(link_info.output_zorv->flags & c.clear, 0u);
    EXPECT_TRUE(zorv_already_linked_table_init());
  }
}

TEST_F(OutputTest, TargetStatementsAndTheDefault) {
  auto *t =
      new_stat<lang_target_statement_type>(lang_target_statement_enum, current_statement_list);
  t->target = "elf32-littleriscv";
  current_input_target = command_line.default_target;
  EXPECT_STREQ(lang_get_output_target(), "elf64-littleriscv");
  ::open_output(reinterpret_cast<lang_statement_union_type *>(t));
  EXPECT_STREQ(current_input_target, "elf32-littleriscv");
  EXPECT_STREQ(lang_get_output_target(), "elf32-littleriscv");
  // A TARGET naming the default is no choice of its own.
  current_input_target = "elf64-littleriscv";
  EXPECT_STREQ(lang_get_output_target(), "elf64-littleriscv");
  output_target_name = "elf32-bigriscv";
  EXPECT_STREQ(lang_get_output_target(), "elf32-bigriscv");
}

TEST_F(OutputTest, FirstLoadedObjectDecidesTheTarget) {
  std::string o32 = object("o32.o", ".globl f\nf:\n  ret\n", "riscv32-unknown-elf");
  open_output();
  load(o32);
  current_input_target = command_line.default_target;
  EXPECT_STREQ(lang_get_output_target(), "elf32-littleriscv");
}

TEST_F(OutputTest, RefusedOutputs) {
  std::string in = object("in.o", ".globl f\nf:\n  ret\n");
  lang_add_input_file(tree_copy(in), lang_input_file_is_file_enum, nullptr);
  std::string same_by_link = path("link.o");
  ASSERT_EQ(symlink(in.c_str(), same_by_link.c_str()), 0);
  EXPECT_EXIT(walk_output(same_by_link), ::testing::ExitedWithCode(1),
              "^qk: input file '.*/in.o' is the same as output file\n$");
  std::filesystem::create_directories(path("sub"));
  EXPECT_EXIT(walk_output(path("sub/../in.o")), ::testing::ExitedWithCode(1),
              "is the same as output file");

  output_target_name = "nonesuch";
  EXPECT_EXIT(walk_output(path("out")), ::testing::ExitedWithCode(1),
              "^qk: target nonesuch not found\n$");
  output_target_name = nullptr;
  EXPECT_EXIT(walk_output(path("no/such/dir/out")), ::testing::ExitedWithCode(1),
              "^qk: cannot open output file .*/no/such/dir/out: .*\n$");
}

TEST_F(OutputTest, IncompatibleInputs) {
  std::string o64, o32, x86;
  auto make_objects = [&] {
    o64 = object("o64.o", ".globl f\nf:\n  ret\n");
    o32 = object("o32.o", ".globl g\ng:\n  call f\n", "riscv32-unknown-elf");
    x86 = object("x86.o", ".globl h\nh:\n  ret\n", "x86_64-linux-gnu");
  };
  struct check_case {
    const char *label;
    bool rv32; // else the x86-64 object
    bool warn_mismatch;
    const char *message; // the front end's message, "" for none
  };
  const check_case cases[] = {
      // RISC-V of another word size is the same architecture; its private
      // data does not merge.
      {"rv32 warned", true, true, "qk: failed to merge target specific data of file @\n"},
      {"rv32 --no-warn-mismatch", true, false, ""},
      {"x86-64 warned", false, true,
       "qk: unknown architecture of input file `@' is incompatible with riscv output\n"},
      {"x86-64 --no-warn-mismatch", false, false, ""},
  };
  for (const check_case &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    make_objects();
    command_line.warn_mismatch = c.warn_mismatch;
    walk_output(path("out"));
    load(o64);
    const std::string &other = c.rv32 ? o32 : x86;
    load(other);
    config.make_executable = true;
    testing::internal::CaptureStderr();
    lang_check();
    std::string err = testing::internal::GetCapturedStderr();
    std::string message = c.message;
    if (size_t at = message.find('@'); at != std::string::npos) message.replace(at, 1, other);
    if (message.empty()) {
      EXPECT_EQ(err, ""); // the library's merge messages are silenced too
    } else {
      EXPECT_NE(err.find(message), std::string::npos) << err;
      EXPECT_EQ(err.find("qk:"), err.find(message)) << err; // the only message of ours
    }
    EXPECT_EQ(config.make_executable, !c.warn_mismatch);
    EXPECT_TRUE(zorv_already_linked_table_init());
  }

  // A relocatable link cannot carry the relocations of another format over.
  // (The library refuses to add such a file's symbols; the check stands
  // behind that, so the file is put on the chain as the loader would.)
  TearDown();
  SetUp();
  std::string x86_relocs =
      object("x86r.o", ".globl h\nh:\n  call ext\n  ret\n", "x86_64-linux-gnu");
  walk_output(path("out"));
  link_info.output_type = zorv_link_output_relocatable;
  lang_input_statement_type *f =
      lang_add_input_file(tree_copy(x86_relocs), lang_input_file_is_file_enum, nullptr);
  f->the_zorv = zorv_openr(x86_relocs.c_str(), nullptr);
  ASSERT_NE(f->the_zorv, nullptr);
  ASSERT_TRUE(zorv_check_format(f->the_zorv, zorv_object));
  ASSERT_NE(f->the_zorv->flags & FILE_HAS_RELOCS, 0u);
  *loaded_file_chain.tail = f;
  loaded_file_chain.tail = &f->next_loaded;
  EXPECT_EXIT(lang_check(), ::testing::ExitedWithCode(1),
              "^qk: relocatable linking with relocations from format elf64-little \\(.*/x86r.o"
              "\\) to format elf64-littleriscv \\(.*/out\\) is not supported\n$");
  EXPECT_TRUE(zorv_already_linked_table_init());
}

// More than any allocator gives; volatile, like the block kept below, so
// that no allocation is folded away. A sanitizer's allocator stops the
// process on such a request: under it the failure is what the allocation
// would come to.
volatile size_t unobtainable = SIZE_MAX / 2;
void *volatile kept_block;

void fail_checked() {
  if (sanitized_allocator) alloc_failed(unobtainable);
  kept_block = checked_malloc(unobtainable);
}
void fail_new() {
  if (sanitized_allocator) std::get_new_handler()();
  kept_block = new char[unobtainable];
}
void say_exit_list_ran() { fputs("exit list ran\n", stderr); }

// Runs `fail` on a pool thread: the calling thread holds on to its own item,
// so that the other one goes to the worker, which ends the process.
void fail_on_worker(void (*fail)()) {
  util_set_thread_count(2);
  const pthread_t caller = pthread_self();
  util_parallel_for(2, [&](size_t) {
    if (!pthread_equal(pthread_self(), caller)) fail();
    for (int i = 0; i < 2000; ++i)
      usleep(10000);
    _exit(4); // the worker never got there
  });
}

// The link thread fails while it takes its share of a phase on the pool,
// the worker still at its own item.
void fail_during_parallel_work(void (*fail)()) {
  util_set_thread_count(2);
  const pthread_t caller = pthread_self();
  util_parallel_for(2, [&](size_t) {
    if (pthread_equal(pthread_self(), caller)) fail();
    for (int i = 0; i < 2000; ++i)
      usleep(10000);
    _exit(4);
  });
}

// Running out of memory ends the link the same way whichever allocation
// fails and wherever: the message, status 1, no output and no temporary.
// Only the link thread's first failure runs the exit list; a pool thread's
// must not, since the link thread may still be using what it closes, and
// a failure met while the exit list runs must not run it again.
TEST_F(OutputTest, MemoryExhaustionOnAnyThreadRemovesTheOutput) {
  // A threadsafe death test runs the test again in a new process: the child
  // works in the parent's directory, handed down through the environment,
  // so that the parent sees what the child left.
  static const char shared_dir[] = "QK_OUTPUT_TEST_OOM_DIR";
  if (const char *inherited = getenv(shared_dir)) {
    rmdir(dir.c_str());
    dir = inherited;
  } else {
    setenv(shared_dir, dir.c_str(), 1);
  }
  const std::string checked = "\nqk: out of memory allocating " +
                              std::to_string(size_t{unobtainable}) + " bytes\n";
  const std::string exhausted = "qk: memory exhausted\n";
  enum where { link_thread, pool_thread, link_thread_in_pool_work };
  struct oom_case {
    const char *what;
    void (*fail)();
    where at;
    void (*last_exit_fn)(); // run first by the exit list
    std::string stderr_text;
  } cases[] = {
      {"checked, link thread", fail_checked, link_thread, say_exit_list_ran,
       checked + "exit list ran\n"},
      {"checked, pool thread", fail_checked, pool_thread, say_exit_list_ran, checked},
      {"checked, link thread's share of the pool's work", fail_checked, link_thread_in_pool_work,
       say_exit_list_ran, checked},
      {"new, link thread", fail_new, link_thread, say_exit_list_ran, exhausted + "exit list ran\n"},
      {"new, pool thread", fail_new, pool_thread, say_exit_list_ran, exhausted},
      {"new, link thread's share of the pool's work", fail_new, link_thread_in_pool_work,
       say_exit_list_ran, exhausted},
      {"checked, again in the exit list", fail_checked, link_thread, fail_checked,
       checked + checked},
      {"new, then checked in the exit list", fail_new, link_thread, fail_checked,
       exhausted + checked},
  };
  for (const oom_case &c : cases) {
    EXPECT_EXIT(
        {
          alloc_set_program_name("qk");
          install_memory_exhausted_handlers();
          walk_output(path("out"));
          output_filename = tree_copy(path("out"));
          exit_list_register(exit_cleanup);
          exit_list_register(c.last_exit_fn);
          if (c.at == pool_thread)
            fail_on_worker(c.fail);
          else if (c.at == link_thread_in_pool_work)
            fail_during_parallel_work(c.fail);
          else
            c.fail();
          _exit(3);
        },
        ::testing::ExitedWithCode(1), "^" + c.stderr_text + "$")
        << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << c.what;
  }
  unsetenv(shared_dir);
}

} // namespace
