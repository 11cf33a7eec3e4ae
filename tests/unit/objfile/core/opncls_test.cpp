// Descriptors: open modes and directions, failures of the opens, closing and
// making outputs executable, formats and flags, in-memory outputs turned into
// inputs, and the queries that the ELF format completes through its hooks.
#include "io_fixture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace io_fixture;

namespace {

// Lets a handle close its descriptor when a test ends or an assertion returns early. The result is
// dropped, so tests that check what zorv_close does keep a raw pointer and close it themselves.
// unique_ptr does not call this for a null pointer, so a failed open needs no special care.
struct closer {
  void operator()(zorv *zfile) const { zorv_close_all_done(zfile); }
};
using handle = std::unique_ptr<zorv, closer>;

// F_GETFD fails on a closed descriptor. The answer is about the number, not the file, so ask
// before anything else is opened that could be given the same number.
bool fd_is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  // Drops the file type bits and keeps the permissions with the setuid, setgid and sticky bits, so
  // the result compares directly with a value such as 0755.
  return st.st_mode & 07777;
}

// Recognises a file as an object when it starts with "ZORV".
zorv_cleanup check_magic(zorv *zfile) {
  char magic[4];
  // A file shorter than four bytes is refused like one with other bytes: the short read is tested
  // first, so memcmp never looks at bytes that were not read.
  if (zorv_read(magic, 4, zfile) != 4 || memcmp(magic, "ZORV", 4) != 0) {
    zorv_set_error(zorv_error_wrong_format);
    return nullptr;
  }
  // Null is the answer for a file that is not recognised, so success has to return a cleanup
  // function even though there is nothing to clean up.
  return _zorv_no_cleanup;
}

// The table is indexed by format. Only the object entry looks at the file; the other three refuse
// it, so a recognised file can only be an object.
zorv_target make_recognising_target() {
  zorv_target t = make_target("test-io");
  t.check_format[zorv_unknown] = _zorv_wrong_format;
  t.check_format[zorv_object] = check_magic;
  t.check_format[zorv_archive] = _zorv_wrong_format;
  t.check_format[zorv_core] = _zorv_wrong_format;
  return t;
}
const zorv_target recognising_target = make_recognising_target();

// The order of the members matters: existing is written through dir, so dir must be constructed
// first, and the directory and the target outlast it. The file starts with "ZORV", so check_magic
// accepts it.
class opncls_test : public ::testing::Test {
protected:
  target_scope targets{{&recognising_target}};
  temp_dir dir;
  std::string existing = dir.write("existing.o", "ZORV and some more bytes");
};

// ---------------------------------------------------------------------------
// Opening

TEST_F(opncls_test, the_open_mode_decides_the_direction) {
  struct row {
    const char *mode;
    zorv_direction direction;
  } rows[] = {
      {"r", read_direction},  {"r+", both_direction}, {"w", write_direction},
      {"w+", both_direction}, {"a", write_direction}, {"a+", both_direction},
      {"rb", read_direction},
  };
  for (const row &r : rows) {
    // A null target name asks for the default, hence target_defaulted below. The -1 means that
    // there is no descriptor yet and the file is opened by name.
    handle f(zorv_fopen(existing.c_str(), nullptr, r.mode, -1));
    ASSERT_NE(f, nullptr) << r.mode;
    EXPECT_EQ(f->direction, r.direction) << r.mode;
    EXPECT_TRUE(f->cacheable);
    EXPECT_TRUE(f->opened_once);
    EXPECT_TRUE(f->target_defaulted);
    EXPECT_EQ(f->target, &recognising_target);
    EXPECT_STREQ(f->filename, existing.c_str());
    // The text is equal but the pointer is not: the descriptor holds its own copy, so the caller's
    // string may go away.
    EXPECT_NE(f->filename, existing.c_str());
    EXPECT_EQ(f->iovec, &_zorv_cache_iovec);
  }
}

TEST_F(opncls_test, descriptors_opened_from_a_file_descriptor) {
  struct row {
    int access;
    // The two calls differ for O_RDWR: zorv_fdopenr follows the access mode and gives
    // both_direction, while zorv_fdopenw gives write_direction.
    bool for_writing;         // zorv_fdopenw rather than zorv_fdopenr
    zorv_direction direction; // no_direction: the open fails
  } rows[] = {
      {O_RDONLY, false, read_direction},
      // A write-only descriptor cannot be opened for update.
      {O_WRONLY, false, write_direction},
      {O_RDWR, false, both_direction},
      {O_RDONLY, true, no_direction},
      {O_WRONLY, true, write_direction},
      {O_RDWR, true, write_direction},
  };
  for (const row &r : rows) {
    // A new descriptor is needed for each row because the library takes it over: it is closed with
    // the zorv on success and by the failing call otherwise.
    int fd = open(existing.c_str(), r.access);
    ASSERT_GE(fd, 0);
    zorv_clear_error();
    zorv *f = r.for_writing ? zorv_fdopenw("named.o", "test-io", fd)
                            : zorv_fdopenr("named.o", "test-io", fd);
    if (r.direction == no_direction) {
      EXPECT_EQ(f, nullptr);
      EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
      EXPECT_FALSE(fd_is_open(fd));
      continue;
    }
    ASSERT_NE(f, nullptr) << r.access;
    EXPECT_EQ(f->direction, r.direction) << r.access;
    // The name "named.o" is just a label and no such file is there to open, so the cache must not
    // close this descriptor and count on reopening it.
    EXPECT_FALSE(f->cacheable);
    EXPECT_TRUE(f->opened_once);
    EXPECT_STREQ(f->filename, "named.o");
    EXPECT_TRUE(zorv_close_all_done(f));
    EXPECT_FALSE(fd_is_open(fd));
  }

  zorv_clear_error();
  // Relies on the test process not having descriptor 1000 open.
  EXPECT_EQ(zorv_fdopenr("bad.o", "test-io", 1000), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_system_call);
}

TEST_F(opncls_test, failed_opens_report_why_and_close_the_descriptor) {
  zorv_clear_error();
  EXPECT_EQ(zorv_openr(existing.c_str(), "no-such-target"), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_target);

  // The failure here is the unknown target, not the file, and yet the descriptor is closed. A
  // caller must not close it again.
  int fd = open(existing.c_str(), O_RDONLY);
  EXPECT_EQ(zorv_fdopenr(existing.c_str(), "no-such-target", fd), nullptr);
  EXPECT_FALSE(fd_is_open(fd));

  zorv_clear_error();
  EXPECT_EQ(zorv_openr(dir.path("missing.o").c_str(), nullptr), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_system_call);
  // errno has to come through the clean-up of the failed open, or the caller could not tell a
  // missing file from other system errors.
  EXPECT_EQ(errno, ENOENT);

  zorv_clear_error();
  EXPECT_EQ(zorv_openw(dir.path("no-dir/out").c_str(), nullptr), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_system_call);
}

TEST_F(opncls_test, open_write_replaces_an_existing_file) {
  std::string path = dir.write("out", "old contents");
  handle f(zorv_openw(path.c_str(), "test-io"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->direction, write_direction);
  EXPECT_TRUE(f->opened_once);
  EXPECT_TRUE(f->cacheable);
  // The file is already empty here, before anything is written or closed, so the old contents are
  // lost as soon as the open succeeds.
  EXPECT_EQ(read_file(path), "");
}

TEST_F(opncls_test, open_stream_wraps_the_callers_stream) {
  FILE *stream = fopen(existing.c_str(), "r");
  ASSERT_NE(stream, nullptr);
  // The test does not call fclose, because the stream goes with the descriptor at zorv_close.
  zorv *f = zorv_openstreamr("stream.o", nullptr, stream);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->stream, stream);
  EXPECT_EQ(f->direction, read_direction);
  EXPECT_FALSE(f->cacheable);
  char buf[4];
  EXPECT_EQ(zorv_read(buf, 4, f), 4u);
  EXPECT_EQ(std::string(buf, 4), "ZORV");
  EXPECT_TRUE(zorv_close(f));
}

TEST_F(opncls_test, ids_are_never_reused) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 3; i++) {
    zorv *f = _zorv_new_descriptor();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->plugin_fd, -1);
    EXPECT_EQ(f->arch_info, &_zorv_default_arch_struct);
    EXPECT_EQ(f->section_table.size, 13u);
    ids.push_back(f->id);
    // Deleting each descriptor before the next is made means that its memory may well be used
    // again. The ids must still rise, so an id can tell two descriptors apart when their addresses
    // cannot.
    _zorv_delete_descriptor(f);
  }
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
}

// ---------------------------------------------------------------------------
// Archive members, scratch descriptors and in-memory outputs

TEST_F(opncls_test, members_inherit_from_their_archive) {
  handle archive(zorv_openr(existing.c_str(), nullptr));
  ASSERT_NE(archive, nullptr);
  // Both are set by hand so that finding them in the member shows that they were copied. The file
  // itself is a plain object; making a member descriptor does not need a real archive.
  archive->no_export = true;
  archive->lto_output = true;
  // Declared after the archive, so it is closed first. It points to the archive through
  // my_archive, which must not be left dangling.
  handle member(_zorv_new_member_descriptor(archive.get()));
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->target, archive->target);
  EXPECT_EQ(member->iovec, archive->iovec);
  EXPECT_EQ(member->stream, nullptr);
  EXPECT_EQ(member->my_archive, archive.get());
  EXPECT_EQ(member->direction, read_direction);
  EXPECT_TRUE(member->target_defaulted);
  EXPECT_TRUE(member->no_export);
  EXPECT_TRUE(member->lto_output);
  EXPECT_NE(member->id, archive->id);

  // An archive in memory has no stream its members could share.
  archive->flags |= FILE_IN_MEMORY;
  zorv_clear_error();
  EXPECT_EQ(_zorv_new_member_descriptor(archive.get()), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_malformed_archive);
  // The archive really has a stream behind it, so the flag is taken off again before its handle
  // closes it.
  archive->flags &= ~FILE_IN_MEMORY;
}

TEST_F(opncls_test, create_takes_the_template_target_and_makes_an_object) {
  handle templ(zorv_openr(existing.c_str(), nullptr));
  ASSERT_NE(templ, nullptr);
  // The new descriptor takes nothing from disk: it has no direction and no iovec until
  // zorv_make_writable supplies them, as the next test does.
  handle f(zorv_create("scratch.o", templ.get()));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->target, templ->target);
  EXPECT_EQ(f->direction, no_direction);
  EXPECT_EQ(f->format, zorv_object);
  EXPECT_EQ(calls.set_format, 1);
  EXPECT_EQ(f->iovec, nullptr);

  zorv_clear_error();
  EXPECT_EQ(zorv_create("scratch.o", nullptr), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
}

TEST_F(opncls_test, an_in_memory_output_becomes_an_input) {
  handle templ(zorv_openr(existing.c_str(), nullptr));
  handle f(zorv_create("memory.o", templ.get()));
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(zorv_make_writable(f.get()));
  EXPECT_TRUE(f->flags & FILE_IN_MEMORY);
  EXPECT_EQ(f->direction, write_direction);
  EXPECT_EQ(f->iovec, &_zorv_memory_iovec);
  zorv_clear_error();
  // Turning a scratch descriptor into an output works once; it now has a direction, and a second
  // call is refused.
  EXPECT_FALSE(zorv_make_writable(f.get()));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);

  // These four bytes are what check_magic looks for when the memory is read again below.
  ASSERT_EQ(zorv_write("ZORV", 4, f.get()), 4u);
  // The section, output_begun and usrdata stand for state left over from writing. All of it has to
  // be gone after zorv_make_readable, or the reader would start with the writer's data. usrdata
  // just needs a value that is not null.
  ASSERT_NE(zorv_make_section(f.get(), ".text"), nullptr);
  f->output_begun = true;
  f->usrdata = f.get();

  calls.write_contents = calls.close_and_cleanup = 0;
  // Finishes the output through the target's write and cleanup hooks, resets the descriptor and
  // then runs recognition over the bytes in memory. That is why the format is an object again at
  // the end although the writer's state was dropped.
  ASSERT_TRUE(zorv_make_readable(f.get()));
  EXPECT_EQ(calls.write_contents, 1);
  EXPECT_EQ(calls.close_and_cleanup, 1);
  EXPECT_EQ(f->direction, read_direction);
  EXPECT_FALSE(f->output_begun);
  // The target came from the template, but as an input the descriptor counts as defaulted.
  EXPECT_TRUE(f->target_defaulted);
  EXPECT_EQ(f->usrdata, nullptr);
  EXPECT_EQ(f->section_count, 0u);
  EXPECT_EQ(f->sections, nullptr);
  // Recognised from its own bytes.
  EXPECT_EQ(f->format, zorv_object);

  // Only an in-memory output can be turned around.
  zorv_clear_error();
  EXPECT_FALSE(zorv_make_readable(f.get()));
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
}

TEST_F(opncls_test, renaming) {
  handle f(zorv_openr(existing.c_str(), nullptr));
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->cacheable);
  // An open file can be renamed, but can no longer be reopened by name.
  const char *copy = zorv_set_filename(f.get(), "renamed.o");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(f->filename, "renamed.o");
  EXPECT_FALSE(f->cacheable);

  handle g(zorv_openr(existing.c_str(), nullptr));
  // Closes the stream while the descriptor lives on. The file can then be reached again only by
  // its name, so a rename has to be refused and the old name kept.
  ASSERT_TRUE(zorv_cache_close(g.get()));
  EXPECT_TRUE(g->flags & FILE_CLOSED_BY_CACHE);
  zorv_clear_error();
  EXPECT_EQ(zorv_set_filename(g.get(), "renamed.o"), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  EXPECT_STREQ(g->filename, existing.c_str());
}

// ---------------------------------------------------------------------------
// Closing

TEST_F(opncls_test, close_writes_outputs_and_frees_even_on_failure) {
  // Writes are expected for any mode that can write, "r+" included, and none for "r". The cleanup
  // hook runs once in all rows, even after a failed write, and a failure of either hook makes
  // zorv_close return false.
  struct row {
    const char *mode;
    bool write_ok;
    bool cleanup_ok;
    int writes;
    bool result;
  } rows[] = {
      {"r", true, true, 0, true},   {"w", true, true, 1, true},   {"r+", true, true, 1, true},
      {"w", false, true, 1, false}, {"w", true, false, 1, false}, {"r", true, false, 0, false},
  };
  std::string path = dir.write("close.o", "");
  for (const row &r : rows) {
    zorv *f = zorv_fopen(path.c_str(), nullptr, r.mode, -1);
    ASSERT_NE(f, nullptr);
    // Reset after the open, so that the counts below belong to zorv_close alone.
    calls = counters{};
    calls.write_ok = r.write_ok;
    calls.cleanup_ok = r.cleanup_ok;
    // The descriptor is freed whatever happens; a leak would show under the
    // leak checker.
    EXPECT_EQ(zorv_close(f), r.result) << r.mode;
    EXPECT_EQ(calls.write_contents, r.writes) << r.mode;
    EXPECT_EQ(calls.close_and_cleanup, 1) << r.mode;
  }
}

// The umask belongs to the whole process, so it must be put back even when an assertion leaves the
// test early; otherwise later tests would create files with the wrong mode.
class umask_scope {
public:
  explicit umask_scope(mode_t mask) : old_(umask(mask)) {}
  ~umask_scope() { umask(old_); }

private:
  mode_t old_;
};

TEST_F(opncls_test, closing_an_executable_output_makes_it_executable) {
  struct row {
    mode_t umask;
    const char *mode; // "W": zorv_openw
    flagword flags;
    bool cleanup_ok;
    // Execute bits are added where the umask allows them: 0644 | (0111 & ~umask). For 027 that is
    // 0644 | 0110 = 0754, and for 077 it is 0644 | 0100 = 0744.
    mode_t expected; // from 0644
  } rows[] = {
      {022, "W", FILE_EXEC, true, 0755},    {077, "W", FILE_EXEC, true, 0744},
      {027, "W", FILE_DYNAMIC, true, 0754}, {022, "W", 0, true, 0644},
      {022, "r+", FILE_EXEC, true, 0644}, // an update keeps its mode
      {022, "W", FILE_EXEC, false, 0644}, // only after a successful close
  };
  for (const row &r : rows) {
    umask_scope mask(r.umask);
    std::string path = dir.write("prog", "x");
    zorv *f = strcmp(r.mode, "W") == 0 ? zorv_openw(path.c_str(), nullptr)
                                       : zorv_fopen(path.c_str(), nullptr, r.mode, -1);
    ASSERT_NE(f, nullptr);
    // Fixes the starting mode, which would otherwise depend on the row's umask: a new file under
    // 077 would normally get 0600. It comes after the open, so a file that the open replaces is
    // covered too.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    f->flags |= r.flags;
    calls.cleanup_ok = r.cleanup_ok;
    EXPECT_EQ(zorv_close(f), r.cleanup_ok);
    EXPECT_EQ(mode_of(path), r.expected) << std::oct << r.umask << " " << r.mode;
    // The umask can be read with this call only by setting it. Setting the same value again
    // returns the current one and so shows that zorv_close left it unchanged.
    EXPECT_EQ(umask(r.umask), r.umask);
    // The counters are shared, so a failing cleanup must not carry over to whatever runs next.
    // Removing the file makes the next row start with a new one.
    calls.cleanup_ok = true;
    unlink(path.c_str());
  }
}

TEST_F(opncls_test, freeing_cached_info_keeps_the_name) {
  zorv *f = zorv_openr(existing.c_str(), nullptr);
  ASSERT_NE(f, nullptr);
  // Gives the descriptor something to lose: the section must be gone after the call, while the
  // name and the open file must stay usable.
  ASSERT_NE(zorv_make_section(f, ".data"), nullptr);
  EXPECT_TRUE(_zorv_free_cached_info(f));
  EXPECT_EQ(f->memory, nullptr);
  EXPECT_EQ(f->sections, nullptr);
  EXPECT_STREQ(f->filename, existing.c_str());
  // The file is still readable, and closing frees the heap copy of the name.
  char buf[4];
  EXPECT_EQ(zorv_read(buf, 4, f), 4u);
  EXPECT_TRUE(zorv_close(f));
}

// ---------------------------------------------------------------------------
// Format and flags

TEST_F(opncls_test, set_format) {
  // The format can be set on an output or a descriptor without direction, but not on one opened
  // for update. Asking for the format it already has succeeds without calling the target, and a
  // different one is refused. When the target's hook fails, the format is unknown again, so the
  // call can be repeated.
  struct row {
    zorv_direction direction;
    zorv_format current;
    zorv_format requested;
    bool target_ok;
    bool result;
    zorv_format after;
    int target_calls;
  } rows[] = {
      {write_direction, zorv_unknown, zorv_object, true, true, zorv_object, 1},
      {write_direction, zorv_unknown, zorv_archive, false, false, zorv_unknown, 1},
      {write_direction, zorv_object, zorv_object, true, true, zorv_object, 0},
      {write_direction, zorv_object, zorv_archive, true, false, zorv_object, 0},
      {no_direction, zorv_unknown, zorv_core, true, true, zorv_core, 1},
      {read_direction, zorv_unknown, zorv_object, true, false, zorv_unknown, 0},
      {both_direction, zorv_unknown, zorv_object, true, false, zorv_unknown, 0},
      {write_direction, zorv_unknown, zorv_type_end, true, false, zorv_unknown, 0},
  };
  for (const row &r : rows) {
    // A bare descriptor has no file behind it, so the direction, format and target can be set
    // freely to build the row's starting state.
    handle f(_zorv_new_descriptor());
    f->target = &recognising_target;
    f->direction = r.direction;
    f->format = r.current;
    calls = counters{};
    calls.set_format_ok = r.target_ok;
    EXPECT_EQ(zorv_set_format(f.get(), r.requested), r.result);
    EXPECT_EQ(zorv_format(f->format), r.after);
    EXPECT_EQ(calls.set_format, r.target_calls);
  }
}

TEST_F(opncls_test, set_file_flags) {
  struct row {
    zorv_format format;
    zorv_direction direction;
    flagword flags;
    bool result;
    zorv_error_type error;
    // Kept apart from result because a call can fail and still change the flags, as the second row
    // shows. A caller who sees false cannot assume that the old flags are still there.
    bool stored;
  } rows[] = {
      {zorv_object, write_direction, FILE_EXEC | FILE_HAS_SYMS, true, zorv_error_none, true},
      // A flag the target does not support is stored all the same.
      {zorv_object, write_direction, FILE_EXEC | FILE_COMPRESS, false, zorv_error_invalid_operation,
       true},
      {zorv_archive, write_direction, FILE_EXEC, false, zorv_error_wrong_format, false},
      {zorv_object, read_direction, FILE_EXEC, false, zorv_error_invalid_operation, false},
  };
  for (const row &r : rows) {
    handle f(_zorv_new_descriptor());
    f->target = &recognising_target;
    f->format = r.format;
    f->direction = r.direction;
    zorv_clear_error();
    EXPECT_EQ(zorv_set_file_flags(f.get(), r.flags), r.result);
    EXPECT_EQ(zorv_get_error(), r.error);
    EXPECT_EQ(f->flags == r.flags, r.stored);
  }

  // The library's own state bits survive a caller's flags.
  handle templ(zorv_openr(existing.c_str(), nullptr));
  handle f(zorv_create("memory.o", templ.get()));
  ASSERT_TRUE(zorv_make_writable(f.get()));
  EXPECT_TRUE(zorv_set_file_flags(f.get(), FILE_EXEC));
  EXPECT_EQ(f->flags, FILE_EXEC | FILE_IN_MEMORY);
}

TEST_F(opncls_test, start_address_and_init) {
  handle f(_zorv_new_descriptor());
  EXPECT_TRUE(zorv_set_start_address(f.get(), 0x10074));
  EXPECT_EQ(f->start_address, 0x10074u);

  // Leaves an old error in place so that the check below shows that zorv_init clears it.
  zorv_set_error(zorv_error_bad_value);
  // Returns the size of a section as the library was built, so a caller compiled with a different
  // layout can notice the mismatch.
  EXPECT_EQ(zorv_init(), sizeof(asection));
  EXPECT_EQ(zorv_get_error(), zorv_error_none);
}

// ---------------------------------------------------------------------------
// Queries

TEST_F(opncls_test, sign_extension_by_target_name) {
  // The result has three values: 1 for yes, 0 for no and -1 for a name that is not known, which
  // also sets an error. The last row shows that starting with a known name is not enough.
  struct row {
    const char *name;
    int expected;
  } rows[] = {
      {"pe-x86-64", 1}, {"pei-riscv64-little", 1}, {"aix5coff64-rs6000", 1}, {"coff-go32-exe", 1},
      {"mach-o-le", 0}, {"elf64-littleriscv", -1}, {"pe-x86-64-other", -1},
  };
  for (const row &r : rows) {
    // The descriptor keeps a pointer to this local target, so it has to be gone before the row
    // ends.
    zorv_target t = make_target(r.name);
    handle f(_zorv_new_descriptor());
    f->target = &t;
    zorv_clear_error();
    EXPECT_EQ(zorv_target_sign_extends_vma(f.get()), r.expected) << r.name;
    EXPECT_EQ(zorv_get_error(), r.expected < 0 ? zorv_error_wrong_format : zorv_error_none);
    f.reset();
  }
}

TEST_F(opncls_test, arch_size_follows_the_architecture) {
  // This target is not ELF, so the size comes from arch_info; a new descriptor has the default
  // architecture, which counts as 32 bits.
  handle f(_zorv_new_descriptor());
  f->target = &recognising_target;
  EXPECT_EQ(zorv_get_arch_size(f.get()), 32);
  f->arch_info = &_zorv_riscv_rv64_arch;
  EXPECT_EQ(zorv_get_arch_size(f.get()), 64);
  f->arch_info = &_zorv_riscv_rv32_arch;
  EXPECT_EQ(zorv_get_arch_size(f.get()), 32);
}

// What the ELF format would answer, recorded so the routing can be checked.
struct elf_answers {
  std::vector<std::string> calls;
  zorv_vma phdr_at = 0;
  unsigned int gp_size = 0;
};
// Global because the hooks are plain function pointers made from lambdas without captures, so they
// have no other place to record what they were asked.
elf_answers elf;

// The answers differ from what a target that is not ELF gets, for example 64 against 32 for the
// size, and the two page sizes differ from each other. A query sent the wrong way therefore shows
// in the result.
const zorv_elf_hooks fake_elf_hooks = {
    .arch_size = [](const zorv_target *) { return 64; },
    .sign_extend_vma = [](const zorv_target *) { return 0; },
    .max_page_size = [](const zorv_target *) -> zorv_vma { return 0x1000; },
    .common_page_size = [](const zorv_target *) -> zorv_vma { return 0x800; },
    .get_gp_size = [](zorv *) { return elf.gp_size; },
    .set_gp_size = [](zorv *, unsigned int size) { elf.gp_size = size; },
    .get_gp_value = [](zorv *) -> zorv_vma { return 0x800; },
    .set_gp_value = [](zorv *, zorv_vma) { elf.calls.push_back("set_gp_value"); },
    .record_phdr =
        [](zorv *, unsigned long, bool, flagword, bool, zorv_vma at, bool, bool, unsigned int,
           asection **) {
          elf.calls.push_back("record_phdr");
          elf.phdr_at = at;
          return true;
        },
    .alt_mach_code = [](zorv *, int alternative) { return alternative == 1; },
    .get_link_info = [](zorv *) -> zorv_link_info * { return nullptr; },
    .from_remote_memory = [](zorv *, zorv_vma, zorv_size_type, zorv_vma *,
                             zorv_read_memory_fn) -> zorv * { return nullptr; },
    .unmap_section_contents = [](zorv *) { elf.calls.push_back("unmap"); },
};

// The hooks are global to the library, so the previous ones are saved and put back. The recorded
// answers are cleared on entry, and each test starts from zero.
class elf_hooks_scope {
public:
  elf_hooks_scope() : old_(_zorv_get_elf_hooks()) {
    _zorv_set_elf_hooks(&fake_elf_hooks);
    elf = elf_answers{};
  }
  ~elf_hooks_scope() { _zorv_set_elf_hooks(old_); }

private:
  const zorv_elf_hooks *old_;
};

const zorv_target elf_target = make_target("test-elf", zorv_target_elf_flavour);

TEST_F(opncls_test, elf_queries_go_to_the_elf_format) {
  // Both targets must be registered because the page size queries at the end look them up by name
  // rather than through a descriptor.
  target_scope both({&recognising_target, &elf_target});
  elf_hooks_scope hooks;
  struct row {
    const zorv_target *target;
    bool elf;
  } rows[] = {{&elf_target, true}, {&recognising_target, false}};
  for (const row &r : rows) {
    // Only the list of calls is cleared. gp_size is still 8 from the ELF row when the second row
    // runs, so reading 0 there shows that the hook was not asked.
    elf.calls.clear();
    zorv *f = _zorv_new_descriptor();
    f->target = r.target;
    f->format = zorv_object;
    EXPECT_EQ(zorv_get_arch_size(f), r.elf ? 64 : 32);
    EXPECT_EQ(zorv_target_sign_extends_vma(f), r.elf ? 0 : -1);
    zorv_set_gp_size(f, 8);
    EXPECT_EQ(zorv_get_gp_size(f), r.elf ? 8u : 0u);
    EXPECT_EQ(_zorv_get_gp_value(f), r.elf ? 0x800u : 0u);
    _zorv_set_gp_value(f, 1);
    // Succeeds for both targets, but reaches the hook only for ELF. For the other one the program
    // header is dropped without an error.
    EXPECT_TRUE(zorv_record_phdr(f, 1, false, 0, true, 0x1234, false, false, 0, nullptr));
    EXPECT_EQ(zorv_alt_mach_code(f, 1), r.elf);
    EXPECT_EQ(zorv_from_remote_memory(f, 0, 0, nullptr, nullptr), nullptr);
    // Deleted before the comparison so that the unmap made while the descriptor goes away is in
    // the list, after the two calls above.
    _zorv_delete_descriptor(f);
    std::vector<std::string> expected;
    if (r.elf) expected = {"set_gp_value", "record_phdr", "unmap"};
    EXPECT_EQ(elf.calls, expected);
  }
  EXPECT_EQ(elf.phdr_at, 0x1234u);
  EXPECT_EQ(zorv_target_max_page_size("test-elf"), 0x1000u);
  EXPECT_EQ(zorv_target_common_page_size("test-elf"), 0x800u);
  // A target that is not ELF and a name that is unknown both give 0, so a caller cannot tell them
  // apart by the result.
  EXPECT_EQ(zorv_target_max_page_size("test-io"), 0u);
  EXPECT_EQ(zorv_target_common_page_size("no-such-target"), 0u);
}

TEST(opncls_gp_value, setting_it_on_no_descriptor_is_an_internal_error) {
  // The call ends the process, so googletest runs it in a child and checks the exit code and the
  // message. The line number is matched by a pattern, so that moving code in the library does not
  // break the test.
  EXPECT_EXIT(_zorv_set_gp_value(nullptr, 0), ::testing::ExitedWithCode(1),
              "internal error, aborting at opncls:[0-9]+");
}

// ---------------------------------------------------------------------------
// Core files

TEST_F(opncls_test, core_files_match_executables_by_base_name) {
  // Static so that the lambda below can read it without a capture, which it needs to convert to a
  // plain function pointer. The loop changes it to play a different core file for each row.
  static const char *failing_command;
  zorv_target core_target = make_target("test-core");
  core_target.core_file_failing_command = [](zorv *) {
    return const_cast<char *>(failing_command);
  };
  core_target.core_file_failing_signal = [](zorv *) { return 11; };
  core_target.core_file_pid = [](zorv *) { return 42; };
  core_target.core_file_matches_executable = _zorv_generic_core_file_matches_executable;

  handle core(_zorv_new_descriptor());
  core->target = &core_target;
  handle exec(_zorv_new_descriptor());
  exec->target = &core_target;
  exec->format = zorv_object;
  // The directory differs from those in the commands below, so a match shows that just the last
  // part of both paths is compared: "build/prog" fits "/usr/bin/prog".
  zorv_set_filename(exec.get(), "build/prog");

  // Not yet a core file.
  zorv_clear_error();
  // The hooks are set and would answer, but the format is still unknown, so the queries return
  // null or 0 with an error instead of calling them.
  EXPECT_EQ(zorv_core_file_failing_command(core.get()), nullptr);
  EXPECT_EQ(zorv_core_file_pid(core.get()), 0);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  EXPECT_FALSE(zorv_core_file_matches_executable(core.get(), exec.get()));
  EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);

  core->format = zorv_core;
  EXPECT_EQ(zorv_core_file_failing_signal(core.get()), 11);
  EXPECT_EQ(zorv_core_file_pid(core.get()), 42);
  // A core file that names no command cannot rule out an executable, so the null row counts as a
  // match.
  struct row {
    const char *command;
    bool matches;
  } rows[] = {{"/usr/bin/prog", true}, {"prog", true}, {"/bin/other", false}, {nullptr, true}};
  for (const row &r : rows) {
    failing_command = r.command;
    EXPECT_EQ(zorv_core_file_matches_executable(core.get(), exec.get()), r.matches)
        << (r.command ? r.command : "none");
  }
  // With no core file there is nothing to compare, and the answer is again a match.
  EXPECT_TRUE(_zorv_generic_core_file_matches_executable(nullptr, exec.get()));
}

} // namespace
