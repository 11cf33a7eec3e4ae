// Object-only sections: which inputs a relocatable link remembers for the
// second pass, how archive members are grouped, the extraction of a mixed
// file's object-only part (made with the LLVM tools: a plain object carried
// whole in ".gnu_object_only"), its loading beside a plugin, and the removal
// of the temporary files.
#include "linker/qkobjonly.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "input_fixture.h"
#include "objfile/core/archive.h"
#include "objfile/core/format.h"
#include "objfile/core/opncls.h"

namespace {

using input_fixture::read_file;

// Every test starts as the first pass of a relocatable link. The lists under test hold pointers to
// the opened files, not copies, so the files have to stay open until the lists have been reset.
class ObjectOnly : public input_fixture::LinkTest {
protected:
  // Files to close in TearDown. Whatever the two open helpers return belongs to this vector, and a
  // test must not close it itself.
  std::vector<zorv *> opened;

  void SetUp() override {
    LinkTest::SetUp();
    link_info.output_type = zorv_link_output_relocatable;
    config.object_only_pass = false;
    config.plugin_save_temps = false;
  }
  void TearDown() override {
    // Order matters here. The removal takes no argument and works from the recorded list of
    // temporary files, so it comes before the reset; the files are closed last, once no list
    // points at them. Because plugin_save_temps makes the removal keep files, a test that sets it
    // must clear it again before it ends.
    cmdline_remove_object_only_files();
    cmdline_object_only_lists_init();
    for (zorv *z : opened)
      zorv_close(z);
    config.plugin_save_temps = false;
    LinkTest::TearDown();
  }

  std::string plain() { return object("plain.o", ".globl plain_fn\n.text\nplain_fn:\n  ret\n"); }
  // An object with intermediate code's stand-in and the plain object inside.
  std::string mixed() {
    // The inner object must be on disk first, because .incbin reads it while the outer one is
    // being assembled. The "e" flag marks the section as excluded from linked output, so only an
    // explicit extraction brings plain_fn into a link.
    std::string inner = plain();
    return object("mixed.o", ".globl ir_fn\n.text\nir_fn:\n  nop\n"
                             ".section .gnu_object_only,\"e\"\n.incbin \"" +
                                 inner + "\"\n");
  }
  zorv *open_object(const std::string &name) {
    zorv *zfile = zorv_openr(name.c_str(), nullptr);
    EXPECT_NE(zfile, nullptr);
    EXPECT_TRUE(zorv_check_format(zfile, zorv_object));
    opened.push_back(zfile);
    return zfile;
  }
  zorv *open_object_archive(const std::string &name) {
    zorv *zfile = zorv_openr(name.c_str(), nullptr);
    EXPECT_NE(zfile, nullptr);
    EXPECT_TRUE(zorv_check_format(zfile, zorv_archive));
    opened.push_back(zfile);
    return zfile;
  }
};

// Flattens a list to strings so that a whole list can be compared at once. The kind decides which
// member of data may be read: 0 means a file name, anything else an open file, shown by its
// position. A file opened on its own gives "file 0".
std::vector<std::string> entries(cmdline_list_entry *list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->next)
    out.push_back(list->kind == 0 ? std::string("name ") + list->data.name
                                  : "file " + std::to_string(list->data.zfile->proxy_origin));
  return out;
}

TEST_F(ObjectOnly, ArchiveMembersRunTogetherInPositionOrder) {
  // Bare zeroed descriptors are enough, as the list code is only given an archive, its file name
  // and a position to work with.
  zorv lib{}, other{}, copy_of_lib{};
  lib.filename = "lib.a";
  other.filename = "other.a";
  copy_of_lib.filename = "lib.a"; // the same archive opened again
  struct member_case {
    zorv *archive;
    ufile_ptr position;
  };
  // The arrivals cover each place in a run: 100 goes before the 300 already there, 200 between
  // them, and 500 at the end of lib.a although other.a has arrived in the meantime. The late 50
  // then goes in front of 100 in the second run.
  const member_case arrivals[] = {{&lib, 300}, {&other, 100}, {&lib, 100},
                                  {&lib, 200}, {&lib, 500},   {&other, 50}};
  // Sized once and never grown, because the list keeps the addresses of these elements.
  std::vector<zorv> members(std::size(arrivals));
  zorv loose{};
  loose.proxy_origin = 7;
  cmdline_object_only_list_append(0, "x.o");
  for (size_t i = 0; i < members.size(); ++i) {
    members[i].my_archive = arrivals[i].archive;
    members[i].proxy_origin = arrivals[i].position;
    cmdline_object_only_list_append(1, &members[i]);
  }
  cmdline_object_only_list_append(1, &loose);

  // Entries outside any archive keep their order of arrival, and the six members appended between
  // these two leave no trace in this list.
  EXPECT_EQ(entries(cmdline_object_only_file_list()),
            (std::vector<std::string>{"name x.o", "file 7"}));
  std::vector<std::string> runs;
  for (cmdline_list_entry *e = cmdline_object_only_archive_list(); e != nullptr; e = e->next)
    runs.push_back(std::string(e->data.zfile->my_archive->filename) + "@" +
                   std::to_string(e->data.zfile->proxy_origin));
  EXPECT_EQ(runs, (std::vector<std::string>{"lib.a@100", "lib.a@200", "lib.a@300", "lib.a@500",
                                            "other.a@50", "other.a@100"}));

  struct lookup_case {
    zorv *archive;
    ufile_ptr position;
    bool listed;
  };
  // A match needs both the archive's name and the position. 250 is no member's position, 300
  // exists in lib.a but not in other.a, and 7 belongs to the loose file, which has no archive.
  // Each probe is a new descriptor, so comparing pointers could not find it.
  const lookup_case lookups[] = {{&lib, 200, true},
                                 {&copy_of_lib, 500, true},
                                 {&lib, 250, false},
                                 {&other, 300, false},
                                 {nullptr, 7, false}};
  for (const lookup_case &l : lookups) {
    zorv probe{};
    probe.my_archive = l.archive;
    probe.proxy_origin = l.position;
    EXPECT_EQ(cmdline_on_object_only_archive_list_p(&probe), l.listed) << l.position;
  }
}

TEST_F(ObjectOnly, RelocatableLinksRememberPlainObjectsOnly) {
  zorv *zfile = open_object(plain());
  ASSERT_EQ(zfile->lto_type, lto_non_ir_object);
  struct kind_case {
    unsigned lto_type;
    zorv_link_output_type output;
    bool second_pass;
    bool remembered;
  };
  const kind_case cases[] = {
      {lto_non_ir_object, zorv_link_output_relocatable, false, true},
      {lto_slim_ir_object, zorv_link_output_relocatable, false, false},
      {lto_fat_ir_object, zorv_link_output_relocatable, false, false},
      {lto_non_ir_object, zorv_link_output_executable, false, false},
      {lto_non_ir_object, zorv_link_output_relocatable, true, false},
      // Shared libraries and executables have no kind: never remembered.
      {lto_non_object, zorv_link_output_relocatable, false, false},
  };
  for (const kind_case &c : cases) {
    // One real file serves all rows with its kind overwritten, so the lists must be emptied or a
    // remembered entry would show up in the next row. A single expected entry after two calls also
    // shows that the call with a plugin added nothing.
    cmdline_object_only_lists_init();
    zfile->lto_type = c.lto_type;
    link_info.output_type = c.output;
    config.object_only_pass = c.second_pass;
    cmdline_check_object_only_section(zfile, false);
    cmdline_check_object_only_section(zfile, true); // a plugin needs nothing for these
    std::vector<std::string> expected;
    if (c.remembered) expected.push_back("file 0");
    EXPECT_EQ(entries(cmdline_object_only_file_list()), expected) << c.lto_type;
    EXPECT_EQ(loaded_file_chain.head, nullptr);
  }
  config.object_only_pass = false;
  zfile->lto_type = lto_non_ir_object;
}

TEST_F(ObjectOnly, MixedFilesGiveTheirObjectOnlyPart) {
  // mixed() assembles plain.o again from the same text, so these bytes are also what it embeds.
  std::string inner_bytes = read_file(plain());
  zorv *zfile = open_object(mixed());
  ASSERT_EQ(zfile->lto_type, lto_mixed_object);

  cmdline_check_object_only_section(zfile, false);
  cmdline_list_entry *first = cmdline_object_only_file_list();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->kind, 0);
  std::string extracted = first->data.name;
  EXPECT_NE(extracted.find(".obj-only.o"), std::string::npos) << extracted;
  EXPECT_EQ(read_file(extracted), inner_bytes);
  EXPECT_EQ(entries(cmdline_object_only_temp_files()),
            (std::vector<std::string>{"name " + extracted}));

  // -plugin-save-temps keeps the temporary files; otherwise they go.
  config.plugin_save_temps = true;
  // The first removal must leave the record of the file in place as well as the file, or the
  // second call would have nothing to work from.
  cmdline_remove_object_only_files();
  EXPECT_EQ(access(extracted.c_str(), F_OK), 0);
  config.plugin_save_temps = false;
  cmdline_remove_object_only_files();
  EXPECT_NE(access(extracted.c_str(), F_OK), 0);
}

TEST_F(ObjectOnly, WithAPluginTheObjectOnlyPartLoadsAtOnce) {
  // The extracted part is really loaded here, so an output is opened first; the tests that only
  // fill lists do without one.
  open_output();
  zorv *zfile = open_object(mixed());
  link_info.output_type = zorv_link_output_executable;
  cmdline_check_object_only_section(zfile, true);
  ASSERT_NE(loaded_file_chain.head, nullptr);
  EXPECT_TRUE(loaded_file_chain.head->flags.loaded);
  // Only the embedded object defines plain_fn, so finding it defined proves that the inner part
  // was loaded and not just the outer file.
  EXPECT_EQ(symbol_type("plain_fn"), zorv_link_hash_defined);
  EXPECT_EQ(cmdline_object_only_file_list(), nullptr);
  ASSERT_NE(cmdline_object_only_temp_files(), nullptr);
}

TEST_F(ObjectOnly, AnArchiveMemberGoesToTheSecondList) {
  std::string lib = archive("lib.a", {plain()});
  zorv *zarchive = open_object_archive(lib);
  zorv *member = zorv_open_next_member(zarchive, nullptr);
  ASSERT_NE(member, nullptr);
  ASSERT_TRUE(zorv_check_format(member, zorv_object));
  cmdline_check_object_only_section(member, false);
  EXPECT_EQ(cmdline_object_only_file_list(), nullptr);
  ASSERT_NE(cmdline_object_only_archive_list(), nullptr);
  // The entry is the very descriptor that was passed in, so a member must stay open for as long as
  // the list is used.
  EXPECT_EQ(cmdline_object_only_archive_list()->data.zfile, member);
  EXPECT_TRUE(cmdline_on_object_only_archive_list_p(member));
}

TEST_F(ObjectOnly, AFileWithoutTheSectionCannotBeExtracted) {
  zorv *zfile = open_object(plain());
  // The extraction ends the process, so it runs in a child. The pattern's ".*" stands for the
  // test's own directory in front of plain.o.
  EXPECT_EXIT(cmdline_extract_object_only_section(zfile), ::testing::ExitedWithCode(1),
              "^qk: cannot extract object-only section from .*plain.o: invalid operation\n$");
}

} // namespace
