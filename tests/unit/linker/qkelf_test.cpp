// The ELF emulation: settings after parsing, shared-library classes, the
// work after the inputs are open (notes, .eh_frame_hdr, stack note,
// executables refused), script assignments and .gnu.warning before
// allocation, the passes of segment mapping and their SHF_LINK_ORDER sort,
// and the CTF string-table walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ctf/ctf-impl.h"
#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkbuildid.h"
#include "linker/qkelf.h"
#include "linker/qkemul-riscv.h"
#include "linker/qkentry.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qklang.h"
#include "linker/qkmisc.h"
#include "linker/qktokens.h"
#include "objfile/core/section.h"
#include "objfile/core/targets.h"
#include "objfile/elf/elf-segments.h"
#include "objfile/elf/elf-strtab.h"
#include "tests/unit/objfile/elflink/elflink_fixture.h"

namespace {

using elf_fixture::from_yaml;
using elf_fixture::temp_dir;
using elflink_fixture::file_handle;
using elflink_fixture::link_log;

// Deleter that lets output_handle own an output descriptor. A test that leaves early through a
// failed ASSERT still closes its output, because the handle goes out of scope with the link that
// holds it.
struct output_closer {
  void operator()(zorv *zfile) const { zorv_close_all_done(zfile); }
};
using output_handle = std::unique_ptr<zorv, output_closer>;

// The settings are globals that outlive a test, so each fixture begins here. The logging callbacks
// send linker warnings to link_log(), which is emptied last so that a test can compare the whole
// log. The program name "qk" is the prefix that the expected error messages in the death tests
// begin with.
void reset_settings() {
  qk_settings_init(&elflink_fixture::logging_callbacks);
  program_name = "qk";
  entry_symbol_chain.name = nullptr;
  entry_from_cmdline = false;
  command_line.default_target = "elf64-littleriscv";
  link_log().clear();
}

// Fresh settings, and a statement tree whose object stacks are given back
// at the end.
struct statement_tree {
  statement_tree() {
    reset_settings();
    // An empty list in this layout is a null head with the tail pointing back at that head, so
    // that the first append writes the head itself.
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    lang_init(false);
  }
  ~statement_tree() {
    // The language layer is shut down before the object stacks it allocates from are freed. The
    // list heads below are globals and survive the free, so they are emptied afterwards; otherwise
    // the next test would append to or walk statements whose memory is gone.
    lang_finish();
    object_stack_free(&stat_obstack, nullptr);
    object_stack_free(&trie_obstack, nullptr);
    // Nothing may lead into the freed statements.
    lang_list_init(&root_statement_list);
    lang_list_init(&input_statement_chain);
    lang_list_init(&loaded_file_chain);
    lang_list_init(&output_section_chain);
    lang_list_init(&constructor_list);
    first_input_statement = nullptr;
    abs_output_section = nullptr;
  }
  statement_tree(const statement_tree &) = delete;
  statement_tree &operator=(const statement_tree &) = delete;
};

// A link of the default emulation's output target whose state lives in the
// global settings, as during a run: an output opened for writing with the
// RISC-V link hash table, and inputs chained in the order they are added.
struct emulation_link {
  // Member order matters because members are destroyed in reverse: the inputs close first, then
  // the output, then the directory holding their files goes, and the statement tree with its
  // object stacks goes last. Building the tree first also means that the settings are reset before
  // the constructor body changes link_info.
  statement_tree tree;
  temp_dir dir;
  output_handle output;
  std::vector<file_handle> inputs;
  zorv **tail = nullptr;

  explicit emulation_link(zorv_link_output_type type = zorv_link_output_executable,
                          const char *target = "elf64-littleriscv") {
    // Runs after the tree member has reset link_info, so the type set here stays. The hash table
    // is made last because it is created from the opened output. The tail starts at the head
    // pointer of the input chain, which lets chain() append without a special case for the first
    // input.
    link_info.output_type = type;
    output.reset(zorv_openw(dir.path("out").c_str(), target));
    EXPECT_NE(output, nullptr);
    EXPECT_TRUE(zorv_set_format(output.get(), zorv_object));
    link_info.output_zorv = output.get();
    link_info.hash = output->target->link_hash_table_create(output.get());
    tail = &link_info.input_zorvs;
  }
  ~emulation_link() {
    // The destructor body runs before the members are destroyed, so the output is still open when
    // the hash table is freed with it. link_info is global, hence its pointers are cleared to keep
    // them from leading into descriptors that are about to close.
    if (link_info.hash != nullptr) link_info.hash->hash_table_free(output.get());
    link_info.hash = nullptr;
    link_info.output_zorv = nullptr;
    link_info.input_zorvs = nullptr;
  }
  emulation_link(const emulation_link &) = delete;
  emulation_link &operator=(const emulation_link &) = delete;

  elf_link_hash_table *htab() const { return elf_hash_table(&link_info); }

  // Chains an opened input into link_info.input_zorvs.
  zorv *chain(file_handle f) {
    // A failed open gives null and leaves the chain as it was, so callers test the result with
    // ASSERT_NE. The raw pointer is taken before the handle moves into the vector. When the vector
    // grows it moves handles and not descriptors, so the tail, which points into the last
    // descriptor, stays valid.
    zorv *zfile = f.get();
    if (zfile == nullptr) return nullptr;
    zfile->link.next = nullptr;
    *tail = zfile;
    tail = &zfile->link.next;
    inputs.push_back(std::move(f));
    return zfile;
  }
  zorv *assemble(const std::string &name, const std::string &source) {
    return chain(elflink_fixture::make_input(dir, name, name + ".s", source));
  }
  zorv *from_description(const std::string &name, const std::string &yaml) {
    // The YAML text is turned into object-file bytes and written under the given name. That same
    // name is passed on to open_input, and it is the one the expected error messages quote.
    std::string path = dir.write(name, from_yaml(dir, yaml));
    return chain(elflink_fixture::open_input(path, name));
  }
};

// Yields just the file header and ends with a newline at the outermost YAML level, so a caller can
// append its own "Sections:" block directly. The type string is what makes the same description a
// shared object, an executable or a relocatable file.
std::string elf_header_yaml(const char *type) {
  return std::string("--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n  Type: ") +
         type + "\n  Machine: EM_RISCV\n";
}

// The smallest shared library these tests need: ET_DYN with one four-byte code section. It has no
// frame information and no notes, so what the emulation does with it follows from the file type
// and the flags of the statement.
const std::string shared_object_yaml = elf_header_yaml("ET_DYN") + R"(Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 4
)";

// ---------------------------------------------------------------------------
// Settings

TEST(ElfEmulationSettings, BeforeParseLetsPropertyNotesDecide) {
  reset_settings();
  // Both fields start at values other than -1, and at different ones, so the checks below can pass
  // only if before_parse writes each of them.
  link_info.indirect_extern_access = 0;
  link_info.extern_protected_data = 1;
  elf64lriscv_emulation.before_parse();
  EXPECT_EQ(link_info.indirect_extern_access, -1);
  EXPECT_EQ(link_info.extern_protected_data, -1);
}

TEST(ElfEmulationSettings, AfterParseByOutputType) {
  constexpr uint64_t pie_flag = 0x8000000;
  // Fields ending in _in are loaded into link_info before the call; pie_flag, the _out fields,
  // spare_tags and weak_option_dropped are what is expected after it.
  struct after_parse_case {
    zorv_link_output_type type;
    bool no_dynamic_linker;
    int32_t undefined_weak_in;
    bool pack_in;
    bool pie_flag;
    int32_t undefined_weak_out;
    bool pack_out;
    int32_t spare_tags;
    bool weak_option_dropped;
  };
  // Packed relative relocations survive for PIE and shared outputs but are dropped for executable
  // and relocatable ones, and the spare dynamic tags are 8 instead of 5 exactly in the rows where
  // they survive. Without a dynamic linker, executables and PIEs have dynamic_undefined_weak
  // forced to 0. The message about the ignored option appears when the incoming value was 1
  // (fourth row) and not when it was -1 (fifth row). The relocatable row keeps its 1 and gets no
  // message.
  const after_parse_case cases[] = {
      {zorv_link_output_executable, false, -1, true, false, -1, false, 5, false},
      {zorv_link_output_pie, false, -1, true, true, -1, true, 8, false},
      {zorv_link_output_shared, false, 1, true, false, 1, true, 8, false},
      {zorv_link_output_executable, true, 1, false, false, 0, false, 5, true},
      {zorv_link_output_pie, true, -1, false, true, 0, false, 5, false},
      {zorv_link_output_relocatable, true, 1, true, false, 1, false, 5, false},
  };
  for (const after_parse_case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "type " << c.type << " no_dynamic_linker " << c.no_dynamic_linker);
    reset_settings();
    link_info.output_type = c.type;
    link_info.no_dynamic_linker = c.no_dynamic_linker;
    link_info.dynamic_undefined_weak = c.undefined_weak_in;
    link_info.pack_relative_relocs = c.pack_in;
    // The capture spans both calls, so the message is found whichever of them prints it. It must
    // be ended before the checks, or their own failure output would be swallowed.
    testing::internal::CaptureStderr();
    qkelf_after_parse();
    report_unsupported_options();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ((link_info.flags_1 & pie_flag) != 0, c.pie_flag);
    // The library makes no .interp exactly when the option asked for none.
    EXPECT_EQ(link_info.no_interp_section != 0, c.no_dynamic_linker);
    EXPECT_EQ(link_info.dynamic_undefined_weak, c.undefined_weak_out);
    EXPECT_EQ(link_info.pack_relative_relocs != 0, c.pack_out);
    EXPECT_EQ(link_info.spare_dynamic_tags, c.spare_tags);
    EXPECT_EQ(err.find("-z dynamic-undefined-weak ignored") != std::string::npos,
              c.weak_option_dropped)
        << err;
    // The target's page sizes fill what no option gave.
    EXPECT_NE(link_info.maxpagesize, 0u);
    EXPECT_NE(link_info.commonpagesize, 0u);
  }
}

TEST(ElfEmulationSettings, PageSizesAreReconciled) {
  // The condition being restored is that the common page size does not exceed the maximum. The
  // given flags say which value the user chose: that value is kept and the other one moves. In the
  // last row common 0x10000 was given and max 0x1000 was not, so max rises to 0x10000.
  struct page_case {
    uint64_t common, max;
    bool common_given, max_given;
    uint64_t common_out, max_out;
  };
  const page_case cases[] = {
      {0x1000, 0x10000, true, true, 0x1000, 0x10000},   // consistent: kept
      {0x10000, 0x1000, false, false, 0x1000, 0x1000},  // neither given: common follows max
      {0x10000, 0x1000, false, true, 0x1000, 0x1000},   // max given: common follows it
      {0x10000, 0x1000, true, false, 0x10000, 0x10000}, // common given: max follows it
  };
  for (const page_case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.common << " " << c.max);
    reset_settings();
    link_info.commonpagesize = c.common;
    link_info.maxpagesize = c.max;
    link_info.commonpagesize_given = c.common_given;
    link_info.maxpagesize_given = c.max_given;
    qkelf_after_parse();
    EXPECT_EQ(link_info.commonpagesize, c.common_out);
    EXPECT_EQ(link_info.maxpagesize, c.max_out);
  }
}

TEST(ElfEmulationSettingsDeathTest, BothPageSizesGivenInconsistently) {
  reset_settings();
  // With both sizes given there is no value free to move, so the conflict is fatal. The exit
  // happens in the death test's child process, and the parent goes on with its settings untouched.
  // The parentheses in the expected text are escaped because it is matched as a regular
  // expression.
  link_info.commonpagesize = 0x10000;
  link_info.maxpagesize = 0x1000;
  link_info.commonpagesize_given = 1;
  link_info.maxpagesize_given = 1;
  EXPECT_EXIT(qkelf_after_parse(), testing::ExitedWithCode(1),
              "qk: common page size \\(0x10000\\) > maximum page size \\(0x1000\\)");
}

TEST(ElfEmulationSettings, AppendToPathList) {
  // A name is appended unless it equals a whole colon-separated element. Thus "a" is added to "ab"
  // and "b" to "a:bc", since a shared prefix or a part of an element does not count. "a:b" is
  // compared as one string, does not equal the element "a", and gives "a:a:b".
  struct path_case {
    const char *list;
    const char *name;
    const char *result;
  };
  const path_case cases[] = {
      {nullptr, "a", "a"},       {"a", "a", "a"},       {"a:b", "b", "a:b"},
      {"a:b:c", "b", "a:b:c"},   {"ab", "a", "ab:a"},   {"a:bc", "b", "a:bc:b"},
      {"abc:d", "abc", "abc:d"}, {"x/y", "x", "x/y:x"}, {"a", "a:b", "a:a:b"},
  };
  reset_settings();
  for (const path_case &c : cases) {
    SCOPED_TRACE(std::string(c.list ? c.list : "(null)") + " + " + c.name);
    // The list is passed by address and may come back as a different pointer, so it has to start
    // as heap memory or null. Whatever pointer is left at the end is freed once.
    char *list = c.list != nullptr ? strdup(c.list) : nullptr;
    qkelf_append_to_path_list(&list, c.name);
    EXPECT_STREQ(list, c.result);
    free(list);
  }
}

// ---------------------------------------------------------------------------
// Recognised inputs

TEST(ElfEmulationInputs, SharedLibraryClassFromTheStatement) {
  if (!elf_fixture::have_tool(elf_fixture::yaml2obj)) GTEST_SKIP() << "no yaml2obj";
  // The class combines two independent bits: as_needed contributes 1, and the absence of
  // copy_dt_needed contributes 4. A library with as_needed set and copy_dt_needed clear therefore
  // gets 1 + 4 = 5, and one with the reverse gets 0.
  struct class_case {
    bool as_needed, copy_dt_needed;
    int lib_class;
  };
  const class_case cases[] = {
      {false, true, 0}, {true, true, 1}, {false, false, 4}, {true, false, 5}};
  for (const class_case &c : cases) {
    SCOPED_TRACE(testing::Message() << "as_needed " << c.as_needed << " copy " << c.copy_dt_needed);
    // Each case opens the library again in a new link, so a class recorded on the descriptor in
    // one case cannot satisfy the check of the next.
    emulation_link l;
    zorv *lib = l.from_description("libx.so", shared_object_yaml);
    ASSERT_NE(lib, nullptr);
    // The statement lives on the stack and is not part of the statement tree. Value-initialisation
    // leaves all flags clear, so just the ones set below influence the result.
    lang_input_statement_type entry{};
    entry.the_zorv = lib;
    entry.flags.as_needed = c.as_needed;
    entry.flags.copy_dt_needed = c.copy_dt_needed;
    // False is the expected answer for a shared library and for an object alike. The effect under
    // test is the class left on the descriptor, which is read back on the next line.
    EXPECT_FALSE(qkelf_recognized_file(&entry));
    EXPECT_EQ(zorv_elf_get_dyn_lib_class(lib), c.lib_class);
  }
}

TEST(ElfEmulationInputs, RelocatableObjectGetsNoClass) {
  if (!elflink_fixture::have_tools()) GTEST_SKIP() << "no LLVM tools";
  emulation_link l;
  zorv *obj = l.assemble("a.o", ".text\nnop\n");
  ASSERT_NE(obj, nullptr);
  lang_input_statement_type entry{};
  entry.the_zorv = obj;
  // On a shared library this flag would give class 1. Here the class must stay 0, which shows that
  // the file type is checked before the statement's flags are turned into a class.
  entry.flags.as_needed = 1;
  entry.flags.just_syms = 1; // allowed on an object
  EXPECT_FALSE(qkelf_recognized_file(&entry));
  EXPECT_EQ(zorv_elf_get_dyn_lib_class(obj), 0);
}

TEST(ElfEmulationInputsDeathTest, JustSymbolsOfASharedLibrary) {
  if (!elf_fixture::have_tool(elf_fixture::yaml2obj)) GTEST_SKIP() << "no yaml2obj";
  emulation_link l;
  zorv *lib = l.from_description("libx.so", shared_object_yaml);
  ASSERT_NE(lib, nullptr);
  lang_input_statement_type entry{};
  entry.the_zorv = lib;
  // The same flag that the relocatable object above is allowed to carry ends the link when the
  // input is a shared library, and the message names that library.
  entry.flags.just_syms = 1;
  EXPECT_EXIT(qkelf_recognized_file(&entry), testing::ExitedWithCode(1),
              "qk: libx.so: --just-symbols may not be used on DSO");
}

// ---------------------------------------------------------------------------
// After open

TEST(ElfEmulationAfterOpenDeathTest, ExecutableInputEndsTheLink) {
  if (!elf_fixture::have_tool(elf_fixture::yaml2obj)) GTEST_SKIP() << "no yaml2obj";
  emulation_link l;
  ASSERT_NE(l.from_description("prog", elf_header_yaml("ET_EXEC") + R"(Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 4
)"),
            nullptr);
  EXPECT_EXIT(qkelf_after_open(true, false, false, false, 64, "/usr/local"),
              testing::ExitedWithCode(1),
              "qk: cannot use executable file 'prog' as input to a link");
}

TEST(ElfEmulationAfterOpen, SharedLibraryInputIsAccepted) {
  if (!elf_fixture::have_tool(elf_fixture::yaml2obj)) GTEST_SKIP() << "no yaml2obj";
  emulation_link l;
  ASSERT_NE(l.from_description("libx.so", shared_object_yaml), nullptr);
  qkelf_after_open(true, false, false, false, 64, "/usr/local");
  // Neither --eh-frame-hdr nor any frame section is present, so no input is picked to hold
  // .eh_frame_hdr. Reaching this line at all shows that ET_DYN is not refused the way ET_EXEC is.
  EXPECT_EQ(l.htab()->eh_info.header_section, nullptr);
}

TEST(ElfEmulationAfterOpen, RelocatableLinkRecordsTheStackOption) {
  if (!elflink_fixture::have_tools()) GTEST_SKIP() << "no LLVM tools";
  // Either option, when given, produces a .note.GNU-stack section, and SEC_CODE on it tells an
  // executable stack from a plain one. With neither option there is no note. Two inputs are linked
  // so that the test can show the note goes to the first and is not repeated in the second.
  struct stack_case {
    bool execstack, noexecstack;
    bool note;
    flagword flags;
  };
  const stack_case cases[] = {
      {true, false, true, SEC_READONLY | SEC_CODE},
      {false, true, true, SEC_READONLY},
      {false, false, false, 0},
  };
  for (const stack_case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "execstack " << c.execstack << " noexecstack " << c.noexecstack);
    emulation_link l(zorv_link_output_relocatable);
    zorv *first = l.assemble("a.o", ".text\nnop\n");
    zorv *second = l.assemble("b.o", ".text\nnop\n");
    ASSERT_NE(second, nullptr);
    // Options have to be set after emulation_link has been built, because its constructor resets
    // link_info. The other tests in this group follow the same order.
    link_info.execstack = c.execstack;
    link_info.noexecstack = c.noexecstack;
    qkelf_after_open(true, false, false, false, 64, "/usr/local");
    asection *note = zorv_get_section_by_name(first, ".note.GNU-stack");
    ASSERT_EQ(note != nullptr, c.note);
    // The flags are masked down to the two bits the option decides, so other flags on the section
    // do not affect the comparison.
    if (note != nullptr) EXPECT_EQ(note->flags & (SEC_READONLY | SEC_CODE), c.flags);
    EXPECT_EQ(zorv_get_section_by_name(second, ".note.GNU-stack"), nullptr);
  }
}

// A function with call-frame information: a DWARF .eh_frame well over 8 bytes.
const char *const dwarf_frames = ".text\n.globl f\nf:\n.cfi_startproc\nnop\nret\n.cfi_endproc\n";
// One word in .eh_frame_entry is enough to make an input count as having compact frames. There are
// no .cfi directives here, so the input brings no DWARF .eh_frame that would conflict with them.
const char *const compact_frames = ".section .eh_frame_entry,\"a\"\n.word 0\n.text\nnop\n";
const char *const no_frames = ".text\nnop\n";

TEST(ElfEmulationAfterOpen, EhFrameHdrKindAndHolder) {
  if (!elflink_fixture::have_tools()) GTEST_SKIP() << "no LLVM tools";
  // The holder is the first input that has frames, not simply the first input: in the first row
  // input 0 has none and input 1 is chosen over input 2. Compact frames turn the type from 0 to 2
  // without the option, while DWARF frames need it. With the option but no frames the type stays 1
  // and no section is made.
  struct hdr_case {
    const char *name;
    std::vector<const char *> sources;
    unsigned hdr_option; // --eh-frame-hdr
    int holder;          // index of the input that gets .eh_frame_hdr, -1 none
    unsigned type_after;
  };
  const hdr_case cases[] = {
      {"dwarf with option", {no_frames, dwarf_frames, dwarf_frames}, 1, 1, 1},
      {"dwarf without option", {dwarf_frames}, 0, -1, 0},
      {"compact without option", {no_frames, compact_frames}, 0, 1, 2},
      {"no frames", {no_frames}, 1, -1, 1},
  };
  for (const hdr_case &c : cases) {
    SCOPED_TRACE(c.name);
    emulation_link l;
    std::vector<zorv *> inputs;
    for (size_t i = 0; i < c.sources.size(); ++i)
      inputs.push_back(l.assemble("in" + std::to_string(i) + ".o", c.sources[i]));
    // Set once the link exists, and before qkelf_after_open, which reads the value and may change
    // it.
    link_info.eh_frame_hdr_type = c.hdr_option;
    testing::internal::CaptureStderr();
    qkelf_after_open(true, false, false, false, 64, "/usr/local");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(link_info.eh_frame_hdr_type, c.type_after);
    asection *hdr = l.htab()->eh_info.header_section;
    if (c.holder < 0) {
      EXPECT_EQ(hdr, nullptr);
      continue;
    }
    ASSERT_NE(hdr, nullptr);
    EXPECT_EQ(hdr->owner, inputs[size_t(c.holder)]);
    EXPECT_STREQ(hdr->name, ".eh_frame_hdr");
    // The alignment is stored as a power of two, so 2 means 4 bytes.
    EXPECT_EQ(hdr->alignment_power, 2u);
    EXPECT_NE(hdr->flags & SEC_READONLY, 0u);
    EXPECT_NE(hdr->flags & SEC_LINKER_CREATED, 0u);
  }
}

TEST(ElfEmulationAfterOpenDeathTest, CompactAndDwarfFramesDoNotMix) {
  if (!elflink_fixture::have_tools()) GTEST_SKIP() << "no LLVM tools";
  {
    // The two links are kept in separate blocks because both use the global link_info; the first
    // has to be torn down before the second is built. No option is set in this one: compact frames
    // are enough by themselves to select the compact kind, so the DWARF input that follows is the
    // mismatch.
    emulation_link l;
    l.assemble("compact.o", compact_frames);
    l.assemble("dwarf.o", dwarf_frames);
    EXPECT_EXIT(qkelf_after_open(true, false, false, false, 64, "/usr/local"),
                testing::ExitedWithCode(1),
                "qk: compact frame descriptions incompatible with DWARF2 .eh_frame from dwarf.o");
  }
  {
    // The compact input comes second: the message names the input chosen
    // for .eh_frame_hdr, the first with DWARF frames under --eh-frame-hdr.
    emulation_link l;
    l.assemble("dwarf.o", dwarf_frames);
    l.assemble("compact.o", compact_frames);
    link_info.eh_frame_hdr_type = 1;
    EXPECT_EXIT(qkelf_after_open(true, false, false, false, 64, "/usr/local"),
                testing::ExitedWithCode(1),
                "qk: compact frame descriptions incompatible with DWARF2 .eh_frame from dwarf.o");
  }
}

TEST(ElfEmulationAfterOpen, BuildIdNoteGoesToFirstInputWithSections) {
  if (!elflink_fixture::have_tools() || !elf_fixture::have_tool(elf_fixture::yaml2obj))
    GTEST_SKIP() << "no LLVM tools";
  emulation_link l;
  // This input comes first but has no sections, so it must be passed over when the holder of the
  // note is chosen. The assertion on section_count below guards that premise: with a section in
  // it, the input would be a legitimate holder and the test would prove nothing.
  zorv *empty =
      l.from_description("empty.o", elf_header_yaml("ET_REL") + "Sections: []\nSymbols: []\n");
  zorv *with_note =
      l.assemble("note.o", ".section .note.gnu.build-id,\"a\",@note\n.word 0\n.text\nnop\n");
  ASSERT_NE(empty, nullptr);
  ASSERT_NE(with_note, nullptr);
  ASSERT_EQ(empty->section_count, 0u);
  // The option is a heap string because qkelf_after_open may drop it, as the next test shows. In
  // this test it survives, so the test frees it at the end and clears the global for those that
  // follow.
  build_id_option = strdup("sha1");
  qkelf_after_open(true, false, false, false, 64, "/usr/local");

  ASSERT_NE(build_id_option, nullptr);
  elf_output_data *od = elf_tdata(l.output.get())->output_part;
  ASSERT_NE(od->build_id_section, nullptr);
  EXPECT_EQ(od->build_id_section->owner, with_note);
  EXPECT_EQ(od->build_id_section->flags & SEC_EXCLUDE, 0u);
  // The input's own note of that name does not reach the output.
  int own_notes = 0;
  // The created section and the input's own note now share one name in the same descriptor, so
  // they are told apart by pointer. Exactly one other section of that name must exist, and it must
  // be excluded, while the created one is not.
  for (asection *s = with_note->sections; s != nullptr; s = s->next) {
    if (strcmp(s->name, ".note.gnu.build-id") != 0 || s == od->build_id_section) continue;
    ++own_notes;
    EXPECT_NE(s->flags & SEC_EXCLUDE, 0u);
  }
  EXPECT_EQ(own_notes, 1);
  free(build_id_option);
  build_id_option = nullptr;
}

TEST(ElfEmulationAfterOpen, NotesAreDroppedWithoutAHolder) {
  if (!elf_fixture::have_tool(elf_fixture::yaml2obj)) GTEST_SKIP() << "no yaml2obj";
  emulation_link l;
  l.from_description("empty.o", elf_header_yaml("ET_REL") + "Sections: []\nSymbols: []\n");
  // Both options request a note, but the sole input has no section and so cannot hold one. The
  // requests are dropped quietly: each option becomes null, nothing is printed, and the output
  // records no build-id section.
  build_id_option = strdup("md5");
  package_metadata_option = strdup("{}");
  testing::internal::CaptureStderr();
  qkelf_after_open(true, false, false, false, 64, "/usr/local");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(build_id_option, nullptr);
  EXPECT_EQ(package_metadata_option, nullptr);
  EXPECT_EQ(elf_tdata(l.output.get())->output_part->build_id_section, nullptr);
}

// ---------------------------------------------------------------------------
// Before allocation

exp_node_type *name(const char *text) {
  // Makes a leaf that reads a symbol. The assignment test uses such leaves as operands, which lets
  // it also check that reading a symbol does not record it.
  return exp_new_name(NAME, text);
}

TEST(ElfEmulationAssignments, EveryScriptAssignmentIsRecorded) {
  emulation_link l;
  // "inner" sits inside another assignment's source, the ternary's three
  // parts each hold one, and an assignment to "." still has its source walked.
  exp_node_type *trees[] = {
      exp_new_plain_assign(
          "outer", exp_new_binary('+', name("x"), exp_new_plain_assign("inner", name("y")))),
      exp_new_plain_assign("t", exp_new_trinary('?', exp_new_plain_assign("c", name("x")),
                                                exp_new_plain_assign("l", name("x")),
                                                exp_new_plain_assign("r", name("x")))),
      exp_new_plain_assign(".", exp_new_unary('-', exp_new_plain_assign("under_dot", name("x")))),
      exp_new_assign("hidden_sym", name("x"), true),
      exp_new_provide("provided_absent", name("x"), false),
      exp_new_assert(exp_new_plain_assign("in_assert", name("x")), "message"),
  };
  // Each tree becomes a statement of its own on the root list, which is where
  // lang_for_each_statement starts. The nesting inside a tree is left for the callback to walk.
  for (exp_node_type *tree : trees) {
    auto *statement = new_stat<lang_assignment_statement_type>(lang_assignment_statement_enum,
                                                               &root_statement_list);
    statement->exp = tree;
  }
  // A PROVIDE of a referenced symbol is recorded.
  elf_link_hash_entry *referenced =
      elf_link_hash_lookup(l.htab(), "provided_ref", true, true, false);
  // The entry was created by the lookup and is now marked undefined, which makes it count as
  // referenced. That is the difference from "provided_absent", which has no hash entry at all and
  // therefore must not be recorded.
  referenced->root.type = zorv_link_hash_undefined;
  lang_statement_union_type *provide =
      reinterpret_cast<lang_statement_union_type *>(new_stat<lang_assignment_statement_type>(
          lang_assignment_statement_enum, &root_statement_list));
  provide->assignment_statement.exp = exp_new_provide("provided_ref", name("x"), false);

  lang_for_each_statement(qkelf_find_statement_assignment);

  for (const char *recorded :
       {"outer", "inner", "t", "c", "l", "r", "under_dot", "hidden_sym", "provided_ref"}) {
    SCOPED_TRACE(recorded);
    // The third argument is false here, where the lookup that made "provided_ref" passed true, so
    // this search does not create anything. A null result means that the walk did not enter the
    // symbol.
    elf_link_hash_entry *h = elf_link_hash_lookup(l.htab(), recorded, false, false, false);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->regular_definition);
    EXPECT_TRUE(h->gc_mark);
  }
  // Each name stands for a separate rule: "." is the location counter and not a symbol, an
  // unreferenced PROVIDE is skipped, an assignment inside ASSERT is not recorded, and x and y are
  // merely read.
  for (const char *absent : {".", "provided_absent", "in_assert", "x", "y"})
    EXPECT_EQ(elf_link_hash_lookup(l.htab(), absent, false, false, false), nullptr) << absent;
  // The third argument of exp_new_assign was true for this symbol, and that must reach the hash
  // entry as hidden visibility.
  elf_link_hash_entry *hidden = elf_link_hash_lookup(l.htab(), "hidden_sym", false, false, false);
  EXPECT_EQ(elf_entry_visibility(hidden), STV_HIDDEN);
}

TEST(ElfEmulationBeforeAllocation, GnuWarningIsReportedAndDropped) {
  if (!elflink_fixture::have_tools()) GTEST_SKIP() << "no LLVM tools";
  emulation_link l;
  zorv *obj = l.assemble("warn.o", ".section .gnu.warning,\"\"\n.ascii \"do not use me\"\n"
                                   ".text\nnop\n");
  ASSERT_NE(obj, nullptr);
  // No script is parsed in this test, so the input statements are built by hand and linked into
  // input_statement_chain. The chain's tail holds the address of the last next_real_file field, so
  // it has to be advanced after each append or the second entry would overwrite the first.
  lang_input_statement_type *entry =
      new_stat<lang_input_statement_type>(lang_input_statement_enum, &root_statement_list);
  entry->the_zorv = obj;
  entry->filename = "warn.o";
  entry->flags.real = 1;
  *input_statement_chain.tail = entry;
  input_statement_chain.tail = &entry->next_real_file;
  // A just-symbols input's warning is not given.
  zorv *quiet = l.assemble("quiet.o", ".section .gnu.warning,\"\"\n.ascii \"quiet\"\n");
  lang_input_statement_type *quiet_entry =
      new_stat<lang_input_statement_type>(lang_input_statement_enum, &root_statement_list);
  quiet_entry->the_zorv = quiet;
  // This flag is the difference that keeps the second input's warning out of the log.
  quiet_entry->flags.just_syms = 1;
  quiet_entry->flags.real = 1;
  *input_statement_chain.tail = quiet_entry;
  input_statement_chain.tail = &quiet_entry->next_real_file;

  qkelf_before_allocation(nullptr, nullptr, nullptr);

  // The whole log is compared, so the test fails if the first warning is missing or repeated, or
  // if the text of quiet.o shows up as well.
  EXPECT_EQ(link_log(), std::vector<std::string>{"warning(do not use me,-,warn.o)"});
  asection *warning = zorv_get_section_by_name(obj, ".gnu.warning");
  // After being reported, the section is emptied as well as marked, so its text takes no room in
  // the output. SEC_EXCLUDE and SEC_KEEP must both be set. The section of quiet.o, in contrast,
  // keeps its size.
  EXPECT_EQ(warning->size, 0u);
  EXPECT_EQ(warning->flags & (SEC_EXCLUDE | SEC_KEEP), SEC_EXCLUDE | SEC_KEEP);
  EXPECT_NE(zorv_get_section_by_name(quiet, ".gnu.warning")->size, 0u);
}

TEST(ElfEmulationBeforeAllocation, EhdrStartKeepsItsState) {
  emulation_link l;
  elf_link_hash_entry *h = elf_link_hash_lookup(l.htab(), "__ehdr_start", true, true, false);
  // Sets the symbol up as referenced but not defined. Both the type and the owner stored with it
  // are checked afterwards, because an entry whose type is right but whose owner was lost would no
  // longer say where the reference came from.
  h->root.type = zorv_link_hash_undefined;
  h->root.u.undef.owner = l.output.get();
  qkelf_before_allocation(nullptr, nullptr, nullptr);
  EXPECT_EQ(h->root.type, zorv_link_hash_undefined);
  EXPECT_EQ(h->root.u.undef.owner, l.output.get());
}

TEST(ElfEmulationHooks, SetOutputArchTiesTheOutputToTheLink) {
  emulation_link l;
  output_architecture = zorv_arch_riscv;
  output_machine = 0;
  // Cleared first, so the check below can succeed only through the call under test.
  elf_tdata(l.output.get())->output_part->link_info = nullptr;
  qkelf_set_output_arch();
  EXPECT_EQ(elf_tdata(l.output.get())->output_part->link_info, &link_info);
}

// ---------------------------------------------------------------------------
// SHF_LINK_ORDER

// Three functions and one metadata section linked to each; the metadata
// sections are placed in the order z, x, y while the functions they
// describe lie at increasing addresses x, y, z.
const char *const link_order_source = R"(
.section .text.x,"ax",@progbits
nop
.section .text.y,"ax",@progbits
nop
nop
.section .text.z,"ax",@progbits
nop
.section .meta.x,"ao",@progbits,.text.x
.byte 1
.section .meta.y,"ao",@progbits,.text.y
.byte 2
.section .meta.z,"ao",@progbits,.text.z
.byte 3
.section .meta.plain,"a",@progbits
.byte 4
)";

// Builds a finished layout by hand, so the sort can be tested without running the linker's
// placement. The object's function sections are put into an output .text, an empty .meta output
// section statement is made, and each test then adds wildcard rules to it through rule().
struct link_order_layout {
  emulation_link link;
  zorv *obj = nullptr;
  asection *out_text = nullptr;
  asection *out_meta = nullptr;
  lang_output_section_statement_type *os = nullptr;

  explicit link_order_layout(zorv_link_output_type type) : link(type) {
    obj = link.assemble("lo.o", link_order_source);
    out_text = zorv_make_section(link.output.get(), ".text");
    out_meta = zorv_make_section(link.output.get(), ".meta");
    out_text->vma = out_text->lma = 0x1000;
    zorv_vma offset = 0;
    // The offsets step by 8, which gives .text.x address 0x1000, .text.y 0x1008 and .text.z
    // 0x1010. The largest of the three sections is 8 bytes, so they do not overlap.
    for (const char *text : {".text.x", ".text.y", ".text.z"}) {
      asection *s = section(text);
      s->output_section = out_text;
      s->output_offset = offset;
      offset += 8;
    }
    os = lang_output_section_statement_lookup(".meta", 0, 1);
    os->zorv_section = out_meta;
    // The flag is a global that one layout would otherwise pass on to the next. Clearing it makes
    // the first ordering call gather the sections of this layout's own rules.
    qkelf_link_order_collected = false;
  }
  ~link_order_layout() {
    // The record hangs off a statement in the object stacks but is itself heap memory, so it needs
    // its own free. This body runs before the link member is destroyed, while the statement that
    // os points to still exists.
    free(os->emul_data);
    os->emul_data = nullptr;
  }
  link_order_layout(const link_order_layout &) = delete;
  link_order_layout &operator=(const link_order_layout &) = delete;
  asection *section(const char *name) const { return zorv_get_section_by_name(obj, name); }
  // A wildcard rule of the output section with these sections in this order.
  void rule(std::vector<const char *> names) {
    // Calls append to the output section's children, so the order of the calls is the script order
    // of the rules. Every name must exist in the object, because the section found for it is
    // dereferenced without a check.
    auto *wild = new_stat<lang_wild_statement_type>(lang_wild_statement_enum, &os->children);
    lang_list_init(&wild->children);
    for (const char *n : names) {
      auto *is = new_stat<lang_input_section_type>(lang_input_section_enum, &wild->children);
      is->section = section(n);
      is->section->output_section = out_meta;
      is->pattern = wild; // one spec per rule
    }
  }
  std::vector<std::string> order() const {
    std::vector<std::string> names;
    // A null record, as before anything has been gathered, gives an empty list.
    auto *record = static_cast<qkelf_link_order_record *>(os->emul_data);
    for (uint32_t i = 0; record != nullptr && i < record->count; ++i)
      names.push_back(qkelf_link_order_entries(record)[i].statement->section->name);
    return names;
  }
};

TEST(ElfEmulationLinkOrder, OneSpecFollowsTheLinkedToSections) {
  if (!elflink_fixture::have_tools()) GTEST_SKIP() << "no LLVM tools";
  link_order_layout l(zorv_link_output_executable);
  l.rule({".meta.z", ".meta.x", ".meta.y"});
  // The rule lists z, x, y, but their linked-to functions lie at 0x1010, 0x1000 and 0x1008, so the
  // sorted order is x, y, z. The result is true because the order changed, which tells the caller
  // that addresses have to be worked out again.
  EXPECT_TRUE(qkelf_order_link_order_sections());
  EXPECT_EQ(l.order(), (std::vector<std::string>{".meta.x", ".meta.y", ".meta.z"}));
  auto *record = static_cast<qkelf_link_order_record *>(l.os->emul_data);
  EXPECT_EQ(record->count, 3u);
  EXPECT_EQ(record->ordered, 3u);
  // The entries carry their new positions, not the order in which the rule listed them. Ties in a
  // later sort are thus settled in favour of the order already reached, and the second call
  // reports no change.
  for (uint32_t i = 0; i < record->count; ++i)
    EXPECT_EQ(qkelf_link_order_entries(record)[i].creation_index, i);
  // Sorted once, the order is stable.
  EXPECT_FALSE(qkelf_order_link_order_sections());
}

TEST(ElfEmulationLinkOrder, DifferentSpecsKeepTheScriptOrder) {
  if (!elflink_fixture::have_tools()) GTEST_SKIP() << "no LLVM tools";
  link_order_layout l(zorv_link_output_executable);
  // .meta.z describes the function at the highest address and still stays first, because it comes
  // from a rule of its own. Sorting happens within the second rule, where y, x becomes x, y. The
  // record holds all four sections, but its ordered count is 3, since .meta.plain is linked to
  // nothing.
  l.rule({".meta.z"});
  l.rule({".meta.y", ".meta.x"});
  l.rule({".meta.plain"});
  EXPECT_TRUE(qkelf_order_link_order_sections());
  EXPECT_EQ(l.order(), (std::vector<std::string>{".meta.z", ".meta.x", ".meta.y", ".meta.plain"}));
  EXPECT_EQ(static_cast<qkelf_link_order_record *>(l.os->emul_data)->ordered, 3u);
}

TEST(ElfEmulationLinkOrder, CompareRules) {
  if (!elflink_fixture::have_tools()) GTEST_SKIP() << "no LLVM tools";
  // The table walks through the tie-breakers in turn. In the first row the function of a is at
  // 0x1000 and that of b at 0x1008, so a comes first. With equal addresses the 8-byte .text.y goes
  // after the 4-byte .text.x, except in a relocatable link, where the creation index decides. A
  // section linked to nothing goes before one that is linked.
  struct compare_case {
    const char *name;
    zorv_link_output_type type;
    const char *a;
    const char *b;
    zorv_vma a_offset, b_offset; // of the linked-to sections
    int expected;
  };
  // .text.y is 8 bytes, .text.x and .text.z 4.
  const compare_case cases[] = {
      {"lower address first", zorv_link_output_executable, ".meta.y", ".meta.x", 0, 8, -1},
      {"same address: smaller first", zorv_link_output_executable, ".meta.y", ".meta.x", 0, 0, 1},
      {"same address, relocatable: creation order", zorv_link_output_relocatable, ".meta.y",
       ".meta.x", 0, 0, -1},
      {"without a linked-to section first", zorv_link_output_executable, ".meta.x", ".meta.plain",
       0, 0, 1},
  };
  for (const compare_case &c : cases) {
    SCOPED_TRACE(c.name);
    link_order_layout l(c.type);
    // The offsets are applied by section and not by operand: a_offset goes to .text.y and b_offset
    // to .text.x, which matches the rows where a is .meta.y. In the last row both offsets are 0,
    // so the different pairing makes no difference.
    l.section(".text.x")->output_offset = c.b_offset;
    l.section(".text.y")->output_offset = c.a_offset;
    lang_input_section_type a{}, b{};
    a.section = l.section(c.a);
    b.section = l.section(c.b);
    // The creation indexes are 0 for a and 1 for b, which is why the relocatable row with equal
    // addresses expects -1. Both statements have a null pattern, so they do not differ in their
    // spec.
    qkelf_link_order_entry ea{&a, 0}, eb{&b, 1};
    EXPECT_EQ(qkelf_compare_link_order(&ea, &eb), c.expected);
    // Swapping the operands must flip the sign; a sort needs this symmetry to reach a consistent
    // order.
    EXPECT_EQ(qkelf_compare_link_order(&eb, &ea), -c.expected);
  }
}

TEST(ElfEmulationLinkOrderDeathTest, RelocatableMixOfOrderedAndUnordered) {
  if (!elflink_fixture::have_tools()) GTEST_SKIP() << "no LLVM tools";
  link_order_layout l(zorv_link_output_relocatable);
  // One section with a link and one without end up in the same output section. The rows above show
  // that an executable link has an order for such a pair, whereas a relocatable link stops with an
  // error.
  l.rule({".meta.x", ".meta.plain"});
  EXPECT_EXIT(qkelf_order_link_order_sections(), testing::ExitedWithCode(1),
              "qk: .meta has both ordered and unordered sections");
}

TEST(ElfEmulationLinkOrder, RecordGrowsPastItsFirstRoom) {
  if (!elflink_fixture::have_tools()) GTEST_SKIP() << "no LLVM tools";
  link_order_layout l(zorv_link_output_executable);
  // The same section is repeated three times beyond the first capacity, so the record has to grow
  // once, to double its size. None of the entries is linked to another section, so the ordered
  // count is 0 and the call reports no change even though the record was filled.
  std::vector<const char *> many(qkelf_link_order_initial_capacity + 3, ".meta.plain");
  l.rule(many);
  EXPECT_FALSE(qkelf_order_link_order_sections());
  auto *record = static_cast<qkelf_link_order_record *>(l.os->emul_data);
  EXPECT_EQ(record->count, qkelf_link_order_initial_capacity + 3);
  EXPECT_EQ(record->capacity, 2 * qkelf_link_order_initial_capacity);
  EXPECT_EQ(record->ordered, 0u);
}

// ---------------------------------------------------------------------------
// Segment mapping passes

// The number of program headers each segment-mapping pass ends with, given
// through the back end's hook that may change the map.
std::vector<unsigned> header_counts;
// Number of times the hook has run. It serves as the index into header_counts during a pass and as
// the measured number of passes afterwards.
size_t mapping_pass;

bool counted_headers(zorv *output, zorv_link_info *) {
  // Once the list is used up its last count is repeated, so {2} means two headers in every pass.
  // The list must not be empty, because its size minus one is used as the upper limit of the
  // index.
  unsigned count = header_counts[std::min(mapping_pass, header_counts.size() - 1)];
  ++mapping_pass;
  // The pointer to the link is advanced rather than a pointer to an entry, so an empty map and a
  // filled one are handled alike. New entries go after those already in the map.
  elf_segment_map_entry **link = &elf_tdata(output)->output_part->segment_map;
  while (*link != nullptr)
    link = &(*link)->next;
  for (unsigned i = 0; i < count; ++i) {
    *link = _zorv_elf_new_segment_map_entry(output, 0);
    link = &(*link)->next;
  }
  return true;
}

// An output of a copy of the RISC-V target whose segment map has as many
// entries as the current pass asks for.
struct mapping_link {
  emulation_link link;
  elf_fixture::test_target target{riscv_elf64_vec};

  explicit mapping_link(std::vector<unsigned> counts) {
    // The hook is installed in a private copy of the target, and the output is switched to that
    // copy. The shared RISC-V target stays as it was for the other tests. The counts and the pass
    // number are set before any mapping can call the hook.
    target.backend.modify_segment_map = counted_headers;
    link.output->target = &target.target;
    header_counts = std::move(counts);
    mapping_pass = 0;
    link_info.disable_target_specific_optimizations = 2; // nothing to relax
    qkelf_link_order_collected = false;
  }
  uint64_t header_size() const {
    return elf_tdata(link.output.get())->output_part->program_header_size;
  }
};

TEST(ElfEmulationSegments, PassesUntilTheHeaderSizeSettles) {
  // Size in bytes of one ELF64 program header, so a count of 2 corresponds to a header size of
  // 112.
  constexpr unsigned phdr = 56;
  // Mapping ends when a pass gives the same header size as the one before, which is why even a
  // constant count takes two passes. In the third row the sizes are 168, 224, 280, 112 and 112:
  // the drop comes in the fourth pass and is accepted, and the fifth confirms it. In the fourth
  // row the fifth pass would drop from 224 to 112, but 224 is kept and mapping stops there.
  // Refusing late drops keeps the size from swinging back and forth.
  struct pass_case {
    const char *name;
    std::vector<unsigned> counts;
    size_t passes;
    uint64_t final_size;
  };
  const pass_case cases[] = {
      {"stable from the start", {2}, 2, 2 * phdr},
      {"growth is followed", {1, 2, 3, 3}, 4, 3 * phdr},
      {"shrinking in the first four passes is followed", {3, 4, 5, 2, 2}, 5, 2 * phdr},
      {"shrinking in the fifth pass keeps the larger size", {1, 2, 3, 4, 2}, 5, 4 * phdr},
      {"shrinking later keeps the larger size", {1, 2, 3, 4, 5, 2}, 6, 5 * phdr},
  };
  for (const pass_case &c : cases) {
    SCOPED_TRACE(c.name);
    mapping_link l(c.counts);
    map_segments(false);
    EXPECT_EQ(mapping_pass, c.passes);
    EXPECT_EQ(l.header_size(), c.final_size);
  }
}

TEST(ElfEmulationSegmentsDeathTest, EndlessGrowthEndsTheLink) {
  // The counts must keep rising for longer than mapping is willing to try. After the last one the
  // hook would repeat 12, and the size would then settle instead of reaching the error.
  mapping_link l({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EXIT(map_segments(false), testing::ExitedWithCode(1), "qk: looping in map_segments");
}

// ---------------------------------------------------------------------------
// CTF

TEST(ElfEmulationCtf, StringTableWalkSkipsUnreferencedStrings) {
  elf_strtab_builder *strtab = _zorv_elf_strtab_init();
  ASSERT_NE(strtab, nullptr);
  _zorv_elf_strtab_add(strtab, "alpha", false);
  size_t beta = _zorv_elf_strtab_add(strtab, "beta", false);
  _zorv_elf_strtab_add(strtab, "gamma", false);
  // Dropping the one reference to "beta" makes it unused. This is done before finalizing, which
  // lays out the strings that are still referenced and gives them their offsets.
  _zorv_elf_strtab_delref(strtab, beta);
  _zorv_elf_strtab_finalize(strtab);

  qkelf_ctf_strtab_iter_state state{strtab, 0};
  // The second round uses the same state without resetting it. It sees the same strings because
  // the walk puts next_index back to 0 when it returns null.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> seen;
    uint32_t offset = 0;
    while (const char *text = qkelf_ctf_strtab_iter(&offset, &state)) {
      seen.push_back(text);
      zorv_size_type expected = 0;
      // Finds the expected offset independently of the iterator, by scanning the table for the
      // same text. The scan starts at 1 because entry 0 is the empty string at offset 0, which is
      // also why no string from the walk may report that offset. A null string is skipped before
      // strcmp.
      for (size_t i = 1; i < _zorv_elf_strtab_count(strtab); ++i) {
        const char *s = _zorv_elf_strtab_str(strtab, i, &expected);
        if (s != nullptr && strcmp(s, text) == 0) break;
      }
      EXPECT_EQ(offset, expected) << text;
      EXPECT_NE(offset, 0u);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "gamma"}));
    EXPECT_EQ(state.next_index, 0u) << "the walk starts over";
  }
  _zorv_elf_strtab_free(strtab);
}

TEST(ElfEmulationCtf, EarlyEmissionOnlyForOutputsThatAreNotElf) {
  emulation_link l;
  EXPECT_FALSE(qkelf_emit_ctf_early());
  file_handle raw(_zorv_new_descriptor());
  // The output is replaced by a descriptor of the raw binary target, which is not ELF, so the
  // answer turns to true.
  raw->target = &binary_vec;
  link_info.output_zorv = raw.get();
  EXPECT_TRUE(qkelf_emit_ctf_early());
  // The global is pointed back at the link's own output before the raw descriptor closes at the
  // end of the scope.
  link_info.output_zorv = l.output.get();
}

TEST(ElfEmulationCtf, SymbolValuesKeepNonZeroInThirtyTwoBits) {
  // The low 32 bits are kept, unless they are zero while the full value is not; then the result is
  // 1. So 0x100000010 becomes 0x10, while 0x100000000 and 0x200000000 both become 1, and a true
  // zero stays 0.
  const std::pair<uint64_t, uint32_t> cases[] = {
      {0, 0}, {0x1234, 0x1234}, {0x100000000, 1}, {0x200000000, 1}, {0x100000010, 0x10},
      {0xffffffff, 0xffffffff}};
  for (auto [value, expected] : cases) EXPECT_EQ(qkelf_ctf_symbol_value(value), expected) << value;
}

// An absolute object at 2^32 must not look like an absolute zero, which the
// CTF writer skips: every later object entry would then shift by one.
TEST(ElfEmulationCtf, AnAbsoluteObjectAboveFourGigabytesKeepsItsEntry) {
  emulation_link l;
  elf_strtab_builder *strtab = _zorv_elf_strtab_init();
  ASSERT_NE(strtab, nullptr);
  size_t far = _zorv_elf_strtab_add(strtab, "far", false);
  size_t near = _zorv_elf_strtab_add(strtab, "near", false);
  _zorv_elf_strtab_finalize(strtab);
  int err = 0;
  ctf_dict *dict = ctf_dict_create(&err);
  ASSERT_NE(dict, nullptr);
  // The strings are handed over before the symbols, because a symbol carries its name as an offset
  // into this table. The offsets used below exist because the table has already been finalized.
  qkelf_acquire_strings_for_ctf(dict, strtab);
  Elf_Internal_Sym far_sym{};
  far_sym.st_name = _zorv_elf_strtab_offset(strtab, far);
  far_sym.st_info = 0x11; // global object
  far_sym.st_shndx = SHN_ABS;
  far_sym.st_value = 0x100000000;
  Elf_Internal_Sym near_sym{};
  near_sym.st_name = _zorv_elf_strtab_offset(strtab, near);
  near_sym.st_info = 0x11;
  near_sym.st_shndx = 1;
  near_sym.st_value = 0x10;
  qkelf_new_dynsym_for_ctf(dict, 1, &far_sym);
  qkelf_new_dynsym_for_ctf(dict, 2, &near_sym);
  // A call with a null symbol marks the end of the list. The symbols reported so far are then
  // indexed, and ctf_linker_sym_index is filled for the checks below.
  qkelf_new_dynsym_for_ctf(dict, 0, nullptr);
  ASSERT_NE(dict->ctf_linker_sym_index, nullptr);
  ASSERT_NE(dict->ctf_linker_sym_index[1], nullptr);
  EXPECT_STREQ(dict->ctf_linker_sym_index[1]->st_name, "far");
  // The value 2^32 has no bits set in its low half, so it was stored as 1 and not as 0. Without
  // that, "far" would have no entry and "near" would not be found at index 2.
  EXPECT_EQ(dict->ctf_linker_sym_index[1]->st_value, 1u);
  ASSERT_NE(dict->ctf_linker_sym_index[2], nullptr);
  EXPECT_STREQ(dict->ctf_linker_sym_index[2]->st_name, "near");
  // The dictionary was given strings from the table, so it is closed before the table is freed.
  ctf_dict_close(dict);
  _zorv_elf_strtab_free(strtab);
}

// CTF problems are warnings: a refused symbol does not end the link, and
// the symbols are then left unindexed rather than shuffled half-reported.
TEST(ElfEmulationCtf, ARefusedSymbolWarnsAndLeavesTheSymbolsUnindexed) {
  emulation_link l;
  int err = 0;
  ctf_dict *made = ctf_dict_create(&err);
  ASSERT_NE(made, nullptr);
  ctf_encoding_t enc{1, 0, 32};
  ctf_add_integer(made, CTF_ADD_ROOT, "int", &enc);
  size_t size = 0;
  // The highest possible threshold keeps the image uncompressed whatever its size. The image is a
  // separate allocation, so the dictionary it was written from can be closed right away.
  unsigned char *image = ctf_write_mem(made, &size, size_t(-1));
  ctf_dict_close(made);
  ASSERT_NE(image, nullptr);
  // Types read from an image make the dictionary refuse linker symbols.
  ctf_dict *dict = ctf_simple_open(reinterpret_cast<const char *>(image), size, nullptr, 0, 0,
                                   nullptr, 0, &err);
  ASSERT_NE(dict, nullptr);
  Elf_Internal_Sym sym{};
  sym.st_name = 1;
  sym.st_info = 0x11;
  sym.st_shndx = 1;
  testing::internal::CaptureStderr();
  // The first symbol is refused and produces the warning. The second call and the closing call
  // then run with that failure already known, and they must add neither a second warning nor a
  // complaint about shuffling.
  qkelf_new_dynsym_for_ctf(dict, 1, &sym);
  qkelf_new_dynsym_for_ctf(dict, 2, &sym);
  qkelf_new_dynsym_for_ctf(dict, 0, nullptr);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_NE(messages.find("warning: CTF symbol addition failed; CTF will not be tied to symbols"),
            std::string::npos)
      << messages;
  // Searches for a second occurrence starting just past the first. If there is no first one, npos
  // + 1 wraps to 0 and the search simply runs over the whole text and finds nothing; the check
  // before this one reports that case.
  EXPECT_EQ(messages.find("addition failed", messages.find("addition failed") + 1),
            std::string::npos)
      << "one warning, then the rest are not handed over";
  EXPECT_EQ(messages.find("shuffling"), std::string::npos) << messages;
  EXPECT_EQ(dict->ctf_linker_sym_index, nullptr);
  ctf_dict_close(dict);
  // The image is released after the dictionary that was opened on it has been closed.
  free(image);
}

// Without a dictionary the calls print nothing and leave nothing behind: a
// dictionary that comes after them is tied to its symbols as usual.
TEST(ElfEmulationCtf, WithoutADictionaryNothingHappens) {
  emulation_link l;
  elf_strtab_builder *strtab = _zorv_elf_strtab_init();
  ASSERT_NE(strtab, nullptr);
  size_t name = _zorv_elf_strtab_add(strtab, "object", false);
  _zorv_elf_strtab_finalize(strtab);
  Elf_Internal_Sym sym{};
  sym.st_info = 0x11; // global object
  sym.st_shndx = 1;
  sym.st_value = 0x10;
  testing::internal::CaptureStderr();
  // Goes through a symbol, the end of the list and the string hand-over with no dictionary,
  // including the case where the table is null too. A failure remembered from these calls would
  // make the real dictionary below refuse or skip its symbol.
  qkelf_new_dynsym_for_ctf(nullptr, 1, &sym);
  qkelf_new_dynsym_for_ctf(nullptr, 0, nullptr);
  qkelf_acquire_strings_for_ctf(nullptr, strtab);
  qkelf_acquire_strings_for_ctf(nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  int err = 0;
  ctf_dict *dict = ctf_dict_create(&err);
  ASSERT_NE(dict, nullptr);
  testing::internal::CaptureStderr();
  qkelf_acquire_strings_for_ctf(dict, strtab);
  // The symbol used above gets its name now, once the strings have been handed to a real
  // dictionary. Its other fields are unchanged, so the dictionary's presence is what makes it
  // appear in the index.
  sym.st_name = _zorv_elf_strtab_offset(strtab, name);
  qkelf_new_dynsym_for_ctf(dict, 1, &sym);
  qkelf_new_dynsym_for_ctf(dict, 0, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(dict->ctf_linker_sym_index, nullptr);
  ASSERT_NE(dict->ctf_linker_sym_index[1], nullptr);
  EXPECT_STREQ(dict->ctf_linker_sym_index[1]->st_name, "object");
  ctf_dict_close(dict);
  _zorv_elf_strtab_free(strtab);
}

} // namespace
