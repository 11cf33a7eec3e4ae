// The RISC-V emulations: their records, defaults, options, -z keywords,
// help lines and the choice of the built-in script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "linker/qk.h"
#include "linker/qkelf.h"
#include "linker/qkemul-riscv-scripts.h"
#include "linker/qkemul-riscv.h"
#include "linker/qkmisc.h"
#include "objfile/core/targets.h"
#include "utility/checked_alloc.h"

namespace {

// Checks the four RISC-V linker emulations through their public records: a test sets global state,
// calls a hook through the record, and reads the globals or the emulation's own option record and
// lists back. Arguments reach the hooks through the scanner's global optarg, and results land
// mostly in link_info, config and input_flags, which the emulations share. The fixture therefore
// runs the settings initialisation before each of its tests. Most tests are tables whose rows run
// in order on accumulating state, so a row may rely on the one before it. The last tests map
// settings to a built-in script variant and compare the header comment of its text.
const qk_riscv_emulation *const blocks[] = {&qk_elf64lriscv, &qk_elf32lriscv, &qk_elf64briscv,
                                            &qk_elf32briscv};

class RiscvEmulation : public ::testing::Test {
protected:
  // Hooks write to process-wide globals, so each test starts by initialising them again. The
  // program name is set because the expected diagnostics below all start with "qk: ".
  void SetUp() override {
    qk_settings_init(nullptr);
    program_name = "qk";
  }
  // Runs the default emulation's option hook as the option parser would.
  static bool option(int code, const char *arg = nullptr) {
    // The hook receives only the option code and reads its argument from this global, so it must
    // be set before the call. Passing the default null also clears an argument left by an earlier
    // call.
    util::optarg = const_cast<char *>(arg);
    return elf64lriscv_emulation.handle_option(code);
  }
  // The fatal assertion returns from this helper only, not from the calling test, so a rejected
  // keyword is reported and the test goes on. It also pins that the hook claims every -z keyword
  // given to it, known or not.
  static void z(const char *keyword) { ASSERT_TRUE(option('z', keyword)) << keyword; }
};

// A plain TEST, so the fixture's initialisation does not run: the records are read as they stand.
// A test that changes an option record must therefore put it back, or this one would depend on the
// order of execution.
TEST(RiscvEmulationRecords, FourRecordsFromOneTemplate) {
  struct record_case {
    const qk_emulation_type *record;
    const char *name;
    const char *target;
  };
  // The order must match blocks, since one index walks both arrays; a swapped row would fail the
  // address comparison before any name is compared.
  const record_case cases[] = {
      {&elf64lriscv_emulation, "elf64lriscv", "elf64-littleriscv"},
      {&elf32lriscv_emulation, "elf32lriscv", "elf32-littleriscv"},
      {&elf64briscv_emulation, "elf64briscv", "elf64-bigriscv"},
      {&elf32briscv_emulation, "elf32briscv", "elf32-bigriscv"},
  };
  for (size_t i = 0; i < 4; ++i) {
    const qk_emulation_type &e = *cases[i].record;
    SCOPED_TRACE(cases[i].name);
    // The named record has to be the very object inside the block, not an equal copy, so that code
    // holding only the emulation record can still get at the data stored after it.
    EXPECT_EQ(&e, &blocks[i]->emulation);
    EXPECT_STREQ(e.emulation_name, cases[i].name);
    EXPECT_STREQ(e.target_name, cases[i].target);
    // The option record follows the emulation record.
    EXPECT_EQ(reinterpret_cast<const char *>(&blocks[i]->options),
              reinterpret_cast<const char *>(&e) + sizeof(qk_emulation_type));
    // GP relaxation starts switched on and the ULEB128 check switched off; the option tests start
    // from these values.
    EXPECT_EQ(blocks[i]->options.relax_gp, 1);
    EXPECT_EQ(blocks[i]->options.check_uleb128, 0);

    EXPECT_EQ(e.syslib, qkemul_default_syslib);
    EXPECT_EQ(e.hll, qkemul_default_hll);
    EXPECT_EQ(e.after_parse, qkelf_after_parse);
    EXPECT_EQ(e.after_check_relocs, qkemul_default_after_check_relocs);
    EXPECT_EQ(e.before_place_orphans, qkelf_before_place_orphans);
    EXPECT_EQ(e.set_output_arch, qkelf_set_output_arch);
    EXPECT_EQ(e.choose_target, qkemul_default_target);
    EXPECT_EQ(e.finish, qkelf_finish);
    EXPECT_EQ(e.open_dynamic_archive, qkelf_open_dynamic_archive);
    EXPECT_EQ(e.place_orphan, qkelf_place_orphan);
    EXPECT_EQ(e.recognized_file, qkelf_recognized_file);
    EXPECT_EQ(e.emit_ctf_early, qkelf_emit_ctf_early);
    EXPECT_EQ(e.acquire_strings_for_ctf, qkelf_acquire_strings_for_ctf);
    EXPECT_EQ(e.new_dynsym_for_ctf, qkelf_new_dynsym_for_ctf);
    // The hooks have different signatures, so they are cast to one pointer type to fit a single
    // array. These entries must stay null in all four records.
    const void *empty[] = {reinterpret_cast<const void *>(e.set_symbols),
                           reinterpret_cast<const void *>(e.parse_args),
                           reinterpret_cast<const void *>(e.unrecognized_file),
                           reinterpret_cast<const void *>(e.find_potential_libraries),
                           reinterpret_cast<const void *>(e.new_vers_pattern),
                           reinterpret_cast<const void *>(e.extra_map_file_text),
                           reinterpret_cast<const void *>(e.print_symbol)};
    for (const void *p : empty)
      EXPECT_EQ(p, nullptr);
    // These hooks are tested for presence only, whereas the shared functions above are compared by
    // address.
    const void *filled[] = {reinterpret_cast<const void *>(e.before_parse),
                            reinterpret_cast<const void *>(e.before_plugin_all_symbols_read),
                            reinterpret_cast<const void *>(e.after_open),
                            reinterpret_cast<const void *>(e.after_allocation),
                            reinterpret_cast<const void *>(e.before_allocation),
                            reinterpret_cast<const void *>(e.get_script),
                            reinterpret_cast<const void *>(e.create_output_section_statements),
                            reinterpret_cast<const void *>(e.add_options),
                            reinterpret_cast<const void *>(e.handle_option),
                            reinterpret_cast<const void *>(e.list_options)};
    for (const void *p : filled)
      EXPECT_NE(p, nullptr);
  }
  // Hooks that touch per-emulation state are each emulation's own.
  EXPECT_NE(elf64lriscv_emulation.handle_option, elf32lriscv_emulation.handle_option);
  // Comparing addresses across word size and across byte order shows that the functions are
  // separate instances. A shared instance could not tell whose option record or script to use.
  EXPECT_NE(elf64lriscv_emulation.get_script, elf64briscv_emulation.get_script);
}

// Each field that before_parse must clear is first given a nonzero value, so a zero afterwards
// proves that the hook wrote it and not that it was zero from the start.
TEST_F(RiscvEmulation, BeforeParseDefaults) {
  link_info.relro = 1;
  link_info.separate_code = 1;
  link_info.one_rosegment = 1;
  link_info.memory_seal = 1;
  link_info.error_execstack = 1;
  // Both low bits are set: 3 is binary 11, and clearing only the low bit leaves binary 10, the 2
  // expected below. The upper bit has to survive the hook.
  link_info.warn_rwx_segments = 3; // --no-warn-rwx-segments given
  link_info.error_rwx_segments = 1;
  link_info.exec_stack_by_default = 1;
  config.separate_code_flag = true;
  elf64lriscv_emulation.before_parse();

  EXPECT_TRUE(input_flags.dynamic);
  EXPECT_TRUE(link_info.check_relocs_after_open_input);
  EXPECT_TRUE(config.has_shared);
  EXPECT_FALSE(config.separate_code_flag);
  EXPECT_EQ(link_info.relro, 0u);
  EXPECT_EQ(link_info.separate_code, 0u);
  EXPECT_EQ(link_info.one_rosegment, 0u);
  EXPECT_EQ(link_info.memory_seal, 0u);
  EXPECT_EQ(link_info.error_execstack, 0u);
  EXPECT_EQ(link_info.warn_rwx_segments, 2u) << "only the low bit is cleared";
  EXPECT_EQ(link_info.error_rwx_segments, 0u);
  EXPECT_EQ(link_info.warn_execstack, 2u);
  EXPECT_EQ(link_info.exec_stack_by_default, 0u) << "a missing stack note asks for nothing";

  // Starting from 0 must end at 0, which shows that the hook masks the low bit and does not simply
  // store 2. Calling another emulation's hook also shows that this default is common to them.
  link_info.warn_rwx_segments = 0;
  elf32briscv_emulation.before_parse();
  EXPECT_EQ(link_info.warn_rwx_segments, 0u);
}

// The tables the emulation adds are what the option scanner then reads.
TEST_F(RiscvEmulation, AddOptionsExtendsTheScannerTables) {
  // The count is the string length without the terminator: "-o:" has 3 characters in a 4-byte
  // buffer.
  int short_count = 3;
  // Both tables live on the heap because add_options gets the address of each pointer and may move
  // the table to make room. The pointers must be read again after the call, and those final values
  // are the ones freed at the end.
  char *shortopts = static_cast<char *>(checked_malloc(4));
  memcpy(shortopts, "-o:", 4);
  // Only the real entry is counted; the array has a second, zeroed element that ends the table for
  // the scanner.
  int long_count = 1;
  auto *longopts = static_cast<util::option *>(checked_malloc(2 * sizeof(util::option)));
  longopts[0] = {"output", util::required_argument, nullptr, 'o'};
  longopts[1] = {};

  elf64lriscv_emulation.add_options(short_count, &shortopts, long_count, &longopts);
  // The additions go after the caller's own letters, which keeps the leading "-" in first place,
  // where the scanner looks for it. Both z and P take a required argument, hence the colons.
  EXPECT_STREQ(shortopts, "-o:z:P:");
  EXPECT_STREQ(longopts[0].name, "output");
  const char *names[] = {"audit",
                         "Bgroup",
                         "build-id",
                         "package-metadata",
                         "compress-debug-sections",
                         "rosegment",
                         "no-rosegment",
                         "depaudit",
                         "disable-new-dtags",
                         "enable-new-dtags",
                         "eh-frame-hdr",
                         "no-eh-frame-hdr",
                         "exclude-libs",
                         "hash-style",
                         "relax-gp",
                         "no-relax-gp",
                         "check-uleb128",
                         "no-check-uleb128"};
  // The caller's entry keeps index 0, so the 18 added names fill indexes 1 to 18 and the zeroed
  // terminator must be at 19. Adding an option to the emulation means updating all of these
  // numbers.
  for (int i = 0; i < 18; ++i)
    EXPECT_STREQ(longopts[1 + i].name, names[i]);
  EXPECT_EQ(longopts[19].name, nullptr);
  EXPECT_EQ(longopts[19].val, 0);

  // Scan a command line with them, handing each code to the emulation.
  const char *args[] = {"qk",
                        "-z",
                        "now",
                        "--hash-style=gnu",
                        "-P",
                        "libA.so",
                        "-depaudit=libB.so",
                        "-no-relax-gp",
                        "--build-id",
                        "-o",
                        "out",
                        "in.o"};
  std::vector<char *> argv;
  for (const char *a : args)
    argv.push_back(const_cast<char *>(a));
  // As in GNU getopt, an index of 0 makes the scanner start afresh, dropping any state from an
  // earlier scan. Clearing opterr keeps it from printing messages of its own.
  util::optind = 0;
  util::opterr = 0;
  std::vector<std::string> others;
  for (;;) {
    // The long_only form accepts long names after a single dash, which "-depaudit=libB.so" and
    // "-no-relax-gp" need. The leading "-" in the short options makes a plain word come back in
    // place, with code 1.
    int code = util::getopt_long_only(int(argv.size()), argv.data(), shortopts, longopts, nullptr);
    if (code == -1) break;
    // The emulation is offered each code first, and whatever it declines is recorded as
    // code=argument, standing in for the generic parser.
    if (elf64lriscv_emulation.handle_option(code)) continue;
    others.push_back(std::to_string(code) + "=" + (util::optarg ? util::optarg : ""));
  }
  // 'o' has the character code 111, and the input file arrives with code 1. Nothing else may be
  // left over, so this also proves that the emulation claimed all its own options.
  EXPECT_EQ(others, (std::vector<std::string>{"111=out", "1=in.o"}));
  EXPECT_NE(link_info.dt_flags & 0x8, 0u);
  EXPECT_EQ(link_info.emit_gnu_hash, 1u);
  EXPECT_EQ(link_info.emit_hash, 0u);
  // The short -P and the long depaudit option feed the same list, joined by a colon in
  // command-line order.
  EXPECT_STREQ(riscv_emulation_lists_of(&elf64lriscv_emulation)->depaudit, "libA.so:libB.so");
  EXPECT_EQ(qk_elf64lriscv.options.relax_gp, 0);
  // The argument of --build-id is optional and must be attached with "=", so the following "-o" is
  // not taken as its value and the default style applies.
  EXPECT_STREQ(build_id_option, "sha1");
  // The option record belongs to the emulation and not to the general settings, so the default is
  // restored by hand for tests that expect 1.
  qk_elf64lriscv.options.relax_gp = 1;
  free(shortopts);
  free(longopts);
}

TEST_F(RiscvEmulation, LongOptions) {
  struct option_case {
    int code;
    const char *arg;
    std::function<bool()> holds;
    const char *what;
  };
  // Rows run in order on the same state, and opposites are paired so that the second must undo the
  // first: "sysv" after "both" has to clear emit_gnu_hash again. The last rows leave check_uleb128
  // at 0 and relax_gp at 1, their defaults; keep that order when adding rows.
  const option_case cases[] = {
      {OPTION_GROUP, nullptr,
       [] {
         return link_info.flags_1 == 0x4 && link_info.unresolved_syms_in_objects == 2 &&
                link_info.unresolved_syms_in_shared_libs == 2;
       },
       "Bgroup"},
      {OPTION_ROSEGMENT, nullptr, [] { return link_info.one_rosegment == 1; }, "rosegment"},
      {OPTION_NO_ROSEGMENT, nullptr, [] { return link_info.one_rosegment == 0; }, "no-rosegment"},
      {OPTION_ENABLE_NEW_DTAGS, nullptr, [] { return link_info.new_dtags == 1; }, "enable"},
      {OPTION_DISABLE_NEW_DTAGS, nullptr, [] { return link_info.new_dtags == 0; }, "disable"},
      {OPTION_EH_FRAME_HDR, nullptr, [] { return link_info.eh_frame_hdr_type == 1; }, "eh"},
      {OPTION_NO_EH_FRAME_HDR, nullptr, [] { return link_info.eh_frame_hdr_type == 0; }, "no-eh"},
      {OPTION_HASH_STYLE, "both",
       [] { return link_info.emit_hash == 1 && link_info.emit_gnu_hash == 1; }, "both"},
      {OPTION_HASH_STYLE, "sysv",
       [] { return link_info.emit_hash == 1 && link_info.emit_gnu_hash == 0; }, "sysv"},
      {OPTION_COMPRESS_DEBUG, "zstd", [] { return config.compress_debug == 8; }, "zstd"},
      {OPTION_COMPRESS_DEBUG, "zlib-gnu", [] { return config.compress_debug == 2; }, "zlib-gnu"},
      {OPTION_COMPRESS_DEBUG, "none", [] { return config.compress_debug == 0; }, "none"},
      {OPTION_CHECK_ULEB128, nullptr, [] { return qk_elf64lriscv.options.check_uleb128 == 1; },
       "check-uleb128"},
      {OPTION_NO_CHECK_ULEB128, nullptr, [] { return qk_elf64lriscv.options.check_uleb128 == 0; },
       "no-check-uleb128"},
      {OPTION_NO_RELAX_GP, nullptr, [] { return qk_elf64lriscv.options.relax_gp == 0; }, "no"},
      {OPTION_RELAX_GP, nullptr, [] { return qk_elf64lriscv.options.relax_gp == 1; }, "relax-gp"},
  };
  // The condition is a function because it must be evaluated after the hook has run, not when the
  // table is built.
  for (const option_case &c : cases) {
    EXPECT_TRUE(option(c.code, c.arg)) << c.what;
    EXPECT_TRUE(c.holds()) << c.what;
  }
  // The other emulations' option records stay untouched.
  EXPECT_EQ(qk_elf32lriscv.options.check_uleb128, 0);
  // Codes that are not the emulation's go to the generic parser.
  for (int code : {int('o'), int('Z'), 302, 388, 504, 509})
    EXPECT_FALSE(option(code, "x")) << code;
}

TEST_F(RiscvEmulation, BuildIdAndPackageMetadata) {
  struct text_case {
    int code;
    const char *arg;
    char **setting;
    const char *expected; // NULL: unset
  };
  // "none" follows "md5" so that the null result proves an earlier style is dropped. In the
  // metadata text, %7B gives {, each %[quot] gives a double quote, %3a gives : and %7d gives },
  // with hex digits in either case, while %zz is no valid escape and stays as written. The final
  // null argument follows "plain", so it too must clear a value that was set.
  const text_case cases[] = {
      {OPTION_BUILD_ID, nullptr, &build_id_option, "sha1"},
      {OPTION_BUILD_ID, "md5", &build_id_option, "md5"},
      {OPTION_BUILD_ID, "none", &build_id_option, nullptr},
      {OPTION_BUILD_ID, "0xabcd", &build_id_option, "0xabcd"},
      {OPTION_PACKAGE_METADATA, "%7B%[quot]a%[quot]%3a1%7d%zz", &package_metadata_option,
       "{\"a\":1}%zz"},
      {OPTION_PACKAGE_METADATA, "", &package_metadata_option, nullptr},
      {OPTION_PACKAGE_METADATA, "plain", &package_metadata_option, "plain"},
      {OPTION_PACKAGE_METADATA, nullptr, &package_metadata_option, nullptr},
  };
  for (const text_case &c : cases) {
    ASSERT_TRUE(option(c.code, c.arg));
    if (c.expected == nullptr)
      EXPECT_EQ(*c.setting, nullptr) << (c.arg ? c.arg : "(none)");
    else
      EXPECT_STREQ(*c.setting, c.expected) << (c.arg ? c.arg : "(none)");
  }
}

TEST_F(RiscvEmulation, AuditListsAreJoinedWithoutDuplicates) {
  riscv_emulation_lists *lists = riscv_emulation_lists_of(&elf32lriscv_emulation);
  ASSERT_NE(lists, nullptr);
  // The second "a.so" and "b.so" are dropped, but "a" is kept although the list already contains
  // "a.so": whole entries are compared, not substrings. The repeat of "b.so" comes when it is no
  // longer the last entry, so the search must cover the middle of the list.
  for (const char *name : {"a.so", "b.so", "a.so", "a", "b.so"}) {
    util::optarg = const_cast<char *>(name);
    ASSERT_TRUE(elf32lriscv_emulation.handle_option(OPTION_AUDIT));
  }
  EXPECT_STREQ(lists->audit, "a.so:b.so:a");
  EXPECT_EQ(lists->depaudit, nullptr);
  // Each emulation has its own lists, so names given to the 32-bit one must not appear here.
  EXPECT_EQ(riscv_emulation_lists_of(&elf64lriscv_emulation)->audit, nullptr);
}

TEST_F(RiscvEmulation, ExcludeLibs) {
  // The list is a global that grows with each option, so it is emptied first to make the exact
  // comparison below valid.
  exclude_libs_list = nullptr;
  // Comma and colon both separate names. The ":," pair encloses an empty name, which is kept as an
  // entry and not skipped.
  ASSERT_TRUE(option(OPTION_EXCLUDE_LIBS, "libc.a,libm.a:,ALL"));
  std::vector<std::string> names;
  for (excluded_lib *e = exclude_libs_list; e != nullptr; e = e->next)
    names.push_back(e->name);
  // New entries go to the front of the list, so the names come back in reverse order of the
  // argument.
  EXPECT_EQ(names, (std::vector<std::string>{"ALL", "", "libm.a", "libc.a"}));
}

TEST_F(RiscvEmulation, ZKeywords) {
  struct z_case {
    const char *keyword;
    std::function<bool()> holds;
  };
  // Order matters: keywords with an opposite follow each other, so each check sees a change made
  // by its own row. Numbers follow C notation, so 0x10000 is 65536 and 010000 is octal for 4096. A
  // page size of 0 is accepted and stored as it is, while a stack size of 0 is stored as -1. For
  // flag words only the named bits are tested, because bits from earlier rows remain set.
  const z_case cases[] = {
      {"defs", [] { return link_info.unresolved_syms_in_objects == 2; }},
      {"undefs", [] { return link_info.unresolved_syms_in_objects == 1; }},
      {"muldefs", [] { return link_info.allow_multiple_definition == 1; }},
      {"max-page-size=0x10000",
       [] { return link_info.maxpagesize == 0x10000 && link_info.maxpagesize_given == 1; }},
      {"max-page-size=0", [] { return link_info.maxpagesize == 0; }},
      {"common-page-size=010000",
       [] { return link_info.commonpagesize == 4096 && link_info.commonpagesize_given == 1; }},
      {"stack-size=1048576", [] { return link_info.stacksize == 1048576; }},
      {"stack-size=0", [] { return link_info.stacksize == -1; }},
      {"execstack", [] { return link_info.execstack == 1 && link_info.noexecstack == 0; }},
      {"noexecstack", [] { return link_info.execstack == 0 && link_info.noexecstack == 1; }},
      {"unique-symbol", [] { return link_info.unique_local_symbols == 1; }},
      {"nounique-symbol", [] { return link_info.unique_local_symbols == 0; }},
      {"globalaudit", [] { return (link_info.flags_1 & 0x1000000) != 0; }},
      {"start-stop-gc", [] { return link_info.start_stop_gc == 1; }},
      {"nostart-stop-gc", [] { return link_info.start_stop_gc == 0; }},
      {"start-stop-gcx", [] { return link_info.start_stop_gc == 1; }},
      {"start-stop-visibility=default", [] { return link_info.start_stop_visibility == 0; }},
      {"start-stop-visibility=internal", [] { return link_info.start_stop_visibility == 1; }},
      {"start-stop-visibility=hidden", [] { return link_info.start_stop_visibility == 2; }},
      {"start-stop-visibility=protected", [] { return link_info.start_stop_visibility == 3; }},
      {"nosectionheader", [] { return config.no_section_header; }},
      {"sectionheader", [] { return !config.no_section_header; }},
      {"global", [] { return (link_info.flags_1 & 0x2) != 0; }},
      {"initfirst", [] { return (link_info.flags_1 & 0x20) != 0; }},
      {"interpose", [] { return (link_info.flags_1 & 0x400) != 0; }},
      {"loadfltr", [] { return (link_info.flags_1 & 0x10) != 0; }},
      {"nodefaultlib", [] { return (link_info.flags_1 & 0x800) != 0; }},
      {"nodelete", [] { return (link_info.flags_1 & 0x8) != 0; }},
      {"nodlopen", [] { return (link_info.flags_1 & 0x40) != 0; }},
      {"nodump", [] { return (link_info.flags_1 & 0x1000) != 0; }},
      {"now", [] { return (link_info.dt_flags & 0x8) != 0 && (link_info.flags_1 & 0x1) != 0; }},
      {"lazy", [] { return (link_info.dt_flags & 0x8) == 0 && (link_info.flags_1 & 0x1) == 0; }},
      {"origin", [] { return (link_info.dt_flags & 0x1) != 0 && (link_info.flags_1 & 0x80) != 0; }},
      {"unique", [] { return link_info.gnu_flags_1 == 1; }},
      {"nounique", [] { return link_info.gnu_flags_1 == 0; }},
      {"nocombreloc", [] { return link_info.combreloc == 0; }},
      {"combreloc", [] { return link_info.combreloc == 1; }},
      {"nocopyreloc", [] { return link_info.nocopyreloc == 1; }},
      {"memory-seal", [] { return link_info.memory_seal == 1; }},
      {"nomemory-seal", [] { return link_info.memory_seal == 0; }},
      {"relro", [] { return link_info.relro == 1; }},
      {"norelro", [] { return link_info.relro == 0; }},
      {"separate-code", [] { return link_info.separate_code == 1; }},
      {"noseparate-code", [] { return link_info.separate_code == 0; }},
      {"common", [] { return link_info.elf_stt_common == 1; }},
      {"nocommon", [] { return link_info.elf_stt_common == 2; }},
      {"text", [] { return link_info.textrel_check == 2; }},
      {"notext", [] { return link_info.textrel_check == 0; }},
      {"text", [] { return link_info.textrel_check == 2; }},
      {"textoff", [] { return link_info.textrel_check == 0; }},
  };
  for (const z_case &c : cases) {
    z(c.keyword);
    EXPECT_TRUE(c.holds()) << "-z " << c.keyword;
  }
  // "now" and "lazy" leave the other bits alone.
  EXPECT_NE(link_info.flags_1 & 0x80, 0u);
}

TEST_F(RiscvEmulation, UnknownZKeywordsAreQueued) {
  // Each word is a near miss or unknown: "now2" must not pass for "now", and "max-page-sizes"
  // lacks the "=" that has to follow the option name.
  z("foo");
  z("now2");
  z("max-page-sizes");
  ::testing::internal::CaptureStderr();
  // Capturing starts after the keywords were handled, so the text found proves that the warnings
  // are held back until this call and then come out in the order given.
  report_unsupported_options();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "qk: warning: -z foo ignored\n"
                                                      "qk: warning: -z now2 ignored\n"
                                                      "qk: warning: -z max-page-sizes ignored\n");
  // Had "now2" been taken as "now", bit 0x8 would be set here.
  EXPECT_EQ(link_info.dt_flags, 0u);
}

TEST_F(RiscvEmulation, FatalOptionValues) {
  struct fatal_case {
    int code;
    const char *arg;
    const char *message;
  };
  // Page sizes must be a power of two, which rules out 3000 and 0x1001 (4097), and the whole text
  // must be a number, which rules out "4096x" and "4k". Stack sizes may not be negative, end in a
  // blank or reach 0x8000000000000000, one more than a signed 64-bit value can hold.
  const fatal_case cases[] = {
      {'z', "max-page-size=4096x", "^qk: invalid maximum page size `4096x'\n"},
      {'z', "max-page-size=3000", "^qk: invalid maximum page size `3000'\n"},
      {'z', "max-page-size=-4096", "^qk: invalid maximum page size `-4096'\n"},
      {'z', "common-page-size=0x1001", "^qk: invalid common page size `0x1001'\n"},
      {'z', "common-page-size=4k", "^qk: invalid common page size `4k'\n"},
      {'z', "stack-size=-1", "^qk: invalid stack size `-1'\n"},
      {'z', "stack-size=12 ", "^qk: invalid stack size `12 '\n"},
      {'z', "stack-size=0x8000000000000000", "^qk: invalid stack size `0x8000000000000000'\n"},
      {'z', "start-stop-visibility=hiddenx",
       "^qk: invalid visibility in `-z start-stop-visibility=hiddenx'; must be default, "
       "internal, hidden, or protected(\n=|$)"},
      {OPTION_HASH_STYLE, "md5", "^qk: invalid hash style `md5'\n"},
      {OPTION_COMPRESS_DEBUG, "lzma", "^qk: invalid --compress-debug-sections option: `lzma'\n"},
  };
  // EXPECT_EXIT runs the statement in a child process, so neither the exit nor a half-applied
  // setting reaches the next row. The pattern is matched against the child's standard error.
  for (const fatal_case &c : cases)
    EXPECT_EXIT(option(c.code, c.arg), ::testing::ExitedWithCode(1), c.message) << c.arg;
}

TEST_F(RiscvEmulation, ListOptions) {
  char *text = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&text, &size);
  ASSERT_NE(stream, nullptr);
  elf32briscv_emulation.list_options(stream);
  // The stream must be closed before the text is read, since open_memstream guarantees the pointer
  // and size only after a flush or close. The buffer then belongs to the caller, which frees it
  // below.
  fclose(stream);
  EXPECT_STREQ(text, "  --relax-gp                  Perform GP relaxation\n"
                     "  --no-relax-gp               Don't perform GP relaxation\n"
                     "  --check-uleb128             Check if SUB_ULEB128 has non-zero addend\n"
                     "  --no-check-uleb128          Don't check if SUB_ULEB128 has non-zero "
                     "addend\n");
  free(text);
}

TEST_F(RiscvEmulation, BeforeAllocationSettings) {
  struct alloc_case {
    unsigned output_type;
    unsigned discard;
    int32_t dtso;
    unsigned expected_discard;
    int32_t expected_dtso;
  };
  // A discard of 0 becomes 2, and other values are kept. For linked output the optimisation
  // setting is reduced to 0 or 1: -1, 0 and 1 give 0, while 2 and 3 give 1. Relocatable output
  // leaves it alone, so 2 stays 2 in the last row.
  const alloc_case cases[] = {
      {zorv_link_output_executable, 0, -1, 2, 0}, {zorv_link_output_executable, 3, 0, 3, 0},
      {zorv_link_output_shared, 1, 2, 1, 1},      {zorv_link_output_pie, 0, 1, 2, 0},
      {zorv_link_output_executable, 0, 3, 2, 1},  {zorv_link_output_relocatable, 0, 2, 2, 2},
  };
  // The ELF emulation's part walks the statements and the input statements:
  // none here.
  lang_list_init(&root_statement_list);
  lang_list_init(&input_statement_chain);
  lang_list_init(&output_section_chain);
  for (const alloc_case &c : cases) {
    link_info.output_type = c.output_type;
    link_info.discard = c.discard;
    link_info.disable_target_specific_optimizations = c.dtso;
    // Set again for each row so that the expected 2 can only come from this call.
    link_info.relax_pass = 1;
    elf64lriscv_emulation.before_allocation();
    EXPECT_EQ(link_info.discard, c.expected_discard);
    EXPECT_EQ(link_info.disable_target_specific_optimizations, c.expected_dtso)
        << c.output_type << " " << c.dtso;
    EXPECT_EQ(link_info.relax_pass, 2);
  }
}

TEST_F(RiscvEmulation, OutputFormatMustBeRiscv) {
  zorv output{};
  // An ELF target of the right word size and byte order that is not a RISC-V one, so the refusal
  // rests on the architecture alone.
  output.target = _zorv_lookup_target("elf64-little");
  ASSERT_NE(output.target, nullptr);
  link_info.output_zorv = &output;
  // The fatal exit happens in a child process, so this process can carry on with the accepted
  // format below.
  EXPECT_EXIT(elf64lriscv_emulation.create_output_section_statements(),
              ::testing::ExitedWithCode(1),
              "^qk: error: cannot change output format whilst linking RISC-V binaries\n");
  output.target = _zorv_lookup_target("elf32-bigriscv");
  ASSERT_NE(output.target, nullptr);
  // There is no value to compare: returning at all is the result, as a refused format ends the
  // process.
  elf32briscv_emulation.create_output_section_statements(); // goes on
  // The global points to a local object, so it is reset before that object goes out of scope.
  link_info.output_zorv = nullptr;
}

// ---------------------------------------------------------------------------
// The built-in script choice

struct script_setting {
  unsigned type;
  const char *z; // -z keywords and --rosegment, separated by blanks
  // These three are copied to config and decide the early choices: build_constructors picks -Ur
  // over -r for relocatable output, a false text_read_only gives -N, and a false
  // magic_demand_paged with read-only text gives -n.
  bool build_constructors;
  bool text_read_only;
  bool magic_demand_paged;
};

TEST_F(RiscvEmulation, ScriptChoice) {
  struct script_case {
    script_setting s;
    const char *expected; // the header comment's options; NULL for the default script
  };
  const unsigned exe = zorv_link_output_executable, pie = zorv_link_output_pie,
                 so = zorv_link_output_shared, rel = zorv_link_output_relocatable;
  // Relocatable output, -N and -n come before everything else, so the shared "-N" row ignores its
  // keywords. After that the output type gives the prefix, and combreloc counts unless it is
  // switched off. The relro and now script needs both combreloc and now: "relro" alone changes
  // nothing, while "separate-code now" is enough without "relro". For a plain executable that
  // script has no --rosegment form, so the word is dropped there, though -pie and -shared keep it.
  const script_case cases[] = {
      {{rel, "", true, false, false}, "-Ur"},
      {{rel, "", false, false, false}, "-r"},
      {{so, "now separate-code", true, false, true}, "-N"},
      {{pie, "", true, true, false}, "-n"},
      {{exe, "", true, true, true}, "-z combreloc"},
      {{exe, "nocombreloc", true, true, true}, nullptr},
      {{exe, "separate-code now", true, true, true},
       "-z combreloc -z separate-code -z relro -z now"},
      {{exe, "separate-code now rosegment", true, true, true},
       "-z combreloc -z separate-code -z relro -z now"},
      {{exe, "relro now", true, true, true}, "-z combreloc -z relro -z now"},
      {{exe, "relro", true, true, true}, "-z combreloc"},
      {{exe, "separate-code rosegment", true, true, true},
       "-z combreloc -z separate-code --rosegment"},
      {{exe, "separate-code", true, true, true}, "-z combreloc -z separate-code"},
      {{exe, "nocombreloc separate-code rosegment", true, true, true},
       "-z separate-code --rosegment"},
      {{exe, "nocombreloc separate-code now", true, true, true}, "-z separate-code"},
      {{exe, "nocombreloc relro now", true, true, true}, nullptr},
      {{pie, "separate-code now rosegment", true, true, true},
       "-pie -z combreloc -z separate-code -z relro -z now --rosegment"},
      {{pie, "separate-code now", true, true, true},
       "-pie -z combreloc -z separate-code -z relro -z now"},
      {{pie, "relro now", true, true, true}, "-pie -z combreloc -z relro -z now"},
      {{pie, "separate-code rosegment", true, true, true},
       "-pie -z combreloc -z separate-code --rosegment"},
      {{pie, "separate-code", true, true, true}, "-pie -z combreloc -z separate-code"},
      {{pie, "", true, true, true}, "-pie -z combreloc"},
      {{pie, "nocombreloc separate-code rosegment", true, true, true},
       "-pie -z separate-code --rosegment"},
      {{pie, "nocombreloc separate-code", true, true, true}, "-pie -z separate-code"},
      {{pie, "nocombreloc relro now", true, true, true}, "-pie"},
      {{so, "separate-code now rosegment", true, true, true},
       "-shared -z combreloc -z separate-code -z relro -z now --rosegment"},
      {{so, "separate-code now", true, true, true},
       "-shared -z combreloc -z separate-code -z relro -z now"},
      {{so, "relro now", true, true, true}, "-shared -z combreloc -z relro -z now"},
      {{so, "separate-code rosegment", true, true, true},
       "-shared -z combreloc -z separate-code --rosegment"},
      {{so, "separate-code", true, true, true}, "-shared -z combreloc -z separate-code"},
      {{so, "", true, true, true}, "-shared -z combreloc"},
      {{so, "nocombreloc separate-code rosegment", true, true, true},
       "-shared -z separate-code --rosegment"},
      {{so, "nocombreloc separate-code", true, true, true}, "-shared -z separate-code"},
      {{so, "nocombreloc", true, true, true}, "-shared"},
  };
  for (const script_case &c : cases) {
    // Keywords only add to the settings, so each row starts from fresh ones. before_parse has to
    // come before the keywords, because it clears relro, separate_code and one_rosegment and would
    // wipe out what they set.
    qk_settings_init(nullptr);
    elf64lriscv_emulation.before_parse();
    link_info.output_type = c.s.type;
    config.build_constructors = c.s.build_constructors;
    config.text_read_only = c.s.text_read_only;
    config.magic_demand_paged = c.s.magic_demand_paged;
    std::string words = c.s.z;
    // Splits at single blanks. For "relro now" the first pass takes 0 to 5 and continues at 6; the
    // second finds no blank, takes the rest up to 9 and sets start to 10, which ends the loop. An
    // empty string gives no pass at all.
    for (size_t start = 0; start < words.size();) {
      size_t end = words.find(' ', start);
      if (end == std::string::npos) end = words.size();
      std::string word = words.substr(start, end - start);
      // This word is a long option and not a -z keyword, so it goes to the hook under its own
      // code.
      if (word == "rosegment")
        option(OPTION_ROSEGMENT);
      else
        z(word.c_str());
      start = end + 1;
    }
    // The choice takes no argument and reads the globals set above. Null options stand for the
    // default script, which has no option text.
    const char *options = riscv_script_variant_options(riscv_choose_script_variant());
    if (c.expected == nullptr)
      EXPECT_EQ(options, nullptr) << c.s.type << " " << c.s.z;
    else
      EXPECT_STREQ(options, c.expected) << c.s.type << " " << c.s.z;
  }
}

TEST_F(RiscvEmulation, GetScriptGivesScriptText) {
  struct text_case {
    const qk_emulation_type *emulation;
    const char *z;
    const char *first_line;
  };
  const text_case cases[] = {
      {&elf64lriscv_emulation, "combreloc", "/* Script for -z combreloc */"},
      {&elf32briscv_emulation, "nocombreloc",
       "/* Default linker script, for normal executables */"},
  };
  for (const text_case &c : cases) {
    // The helper uses the 64-bit little-endian hook, which still serves the other emulation's row
    // because combreloc is kept in the shared link_info.
    z(c.z);
    // Any nonzero start value will do; it shows that the hook itself writes the 0 that marks the
    // result as script text and not a file name.
    int is_file = 7;
    const char *text = c.emulation->get_script(&is_file);
    EXPECT_EQ(is_file, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).substr(0, strlen(c.first_line)), c.first_line);
  }
  // Every variant has a header comment naming it.
  for (int v = 0; v < riscv_script_count; ++v) {
    const char *text = riscv_builtin_script(64, false, static_cast<riscv_script_variant>(v));
    ASSERT_NE(text, nullptr) << v;
    const char *options = riscv_script_variant_options(static_cast<riscv_script_variant>(v));
    std::string header = options == nullptr ? "/* Default linker script, for normal executables */"
                                            : std::string("/* Script for ") + options + " */";
    EXPECT_EQ(std::string(text).substr(0, header.size()), header) << v;
  }
}

} // namespace
