// Tests of archive writing: member headers, long names, the three map forms,
// thin and nested archives, the map timestamp, and the refusals. Archives
// written here are read back by llvm-ar-19 and llvm-nm-19 and by the
// library's own reader; written deterministically, they are the very bytes
// llvm-ar-19 writes for the same files.
#include "objfile/core/zorv.h"

#include "archive_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace archive_fixture;

// Objects with symbols of every kind the map takes or leaves, and files of
// every name length and parity that matters.
struct inputs {
  temp_dir dir;
  fake_format elf; // recognises ELF files; their symbols come from llvm-nm-19
  std::vector<std::string> files;
  inputs() {
    make_fake_format(elf, "fake-elf", "\177ELF");
    std::string a = assemble(dir, "a.o",
                             ".globl foo\nfoo: ret\n.data\n.globl bar\nbar: .word 1\n"
                             ".comm cc,8,8\nlocal: .word 2\n");
    std::string b = assemble(dir, "a_very_long_member_name.o",
                             ".globl long_fn\nlong_fn: ret\n.weak wk\nwk: ret\n"
                             "call undefined_fn\n");
    std::string c = assemble(dir, "fifteen_chars.o", ".globl f15\nf15: ret\n");
    std::string d = assemble(dir, "sixteen_chars__.o", ".globl f16\nf16: ret\n");
    // Symbols are keyed by base name, so a test can reach an entry as `elf.symbols["a.o"]` without
    // knowing the directory, and a copy in another directory shares the entry of its original. Two
    // different files here must not have the same base name.
    for (const std::string &o : {a, b, c, d})
      elf.symbols[path_basename(o.c_str())] = nm_symbols(o);
    // Tests index into this list: 0 is a.o, 1 the one-byte odd.txt, 2 the long name. The order
    // also decides the order of the map and the table offsets that the tests expect, so a new file
    // belongs at the end, and the expected lists must grow with it.
    files = {a, dir.write("odd.txt", "x"), b, c, d, dir.write("text.txt", "even\n")};
  }
};

// Writes an archive of `files` (opened by name) at `path`.
bool write_archive(const std::string &path, const std::vector<std::string> &files,
                   const char *target, flagword flags, bool map, bool thin = false) {
  // False covers every failure, from opening to the final close; callers read the library's last
  // error for the reason. `map` is only a request, since the library decides at closing whether
  // there are symbols worth a map.
  zorv *archive = zorv_openw(path.c_str(), target);
  if (archive == nullptr || !zorv_set_format(archive, zorv_archive)) return false;
  archive->flags |= flags;
  archive->has_map = map;
  archive->thin_archive = thin;
  // `link` points at the pointer that the next member has to fill, first the archive's head and
  // then the previous member's `archive_next`. The list keeps the order of `files` without a
  // special case for the first one, and an empty `files` leaves the head as it was.
  zorv **link = &archive->archive_head;
  for (const std::string &f : files) {
    zorv *member = zorv_openr(f.c_str(), target);
    if (member == nullptr) return false;
    *link = member;
    link = &member->archive_next;
  }
  // The archive's contents are produced here: closing walks the member list, writes the map, the
  // names and the data, and closes the members as well. Callers therefore never close the members
  // opened above.
  return zorv_close(archive);
}

// The names of the member headers of an archive, in order.
std::vector<std::string> name_fields(const std::string &bytes) {
  std::vector<std::string> names;
  // The walk starts behind the 8-byte magic. A header takes 60 bytes with the decimal size at
  // offset 48, and data of odd length is followed by one pad byte: for a one-byte member the step
  // is 60 + 1 + 1 = 62. It relies on data following its header, so it does not suit thin archives.
  for (size_t at = 8; at + 60 <= bytes.size();) {
    names.push_back(bytes.substr(at, 16));
    size_t size = std::stoul(bytes.substr(at + 48, 10));
    at += 60 + size + size % 2;
  }
  return names;
}

TEST(ArchiveWrite, DeterministicArchiveIsWhatLlvmArWrites) {
  inputs in;
  // The scope is given a pointer to `in.elf`, so `in` has to be declared first and outlive it.
  // Tests that change the target's functions do so before this line.
  fake_target_scope scope({&in.elf});
  std::string ours = in.dir.path("ours.a");
  ASSERT_TRUE(write_archive(ours, in.files, "fake-elf", FILE_DETERMINISTIC, true))
      << zorv_error_message(zorv_get_error());
  std::string names;
  for (const std::string &f : in.files)
    names += " '" + f + "'";
  std::string theirs = in.dir.path("theirs.a");
  // llvm-ar-19 writes zero dates and ids by default, so no extra letter is needed to match
  // FILE_DETERMINISTIC. The files are named in the same order as in `in.files`, because the
  // comparison covers the member order too.
  run_ok("llvm-ar-19 rcs '" + theirs + "'" + names);
  EXPECT_EQ(read_file(ours), read_file(theirs));

  // The name rules at their edge: 15 characters stay in the header, 16 go
  // to the table; a longer name too.
  std::string bytes = read_file(ours);
  // The map "/" comes first and the name table "//" second. "/0" and "/27" are offsets into that
  // table: the first entry has 25 characters plus "/" and a newline, so the next begins at 27.
  EXPECT_EQ(name_fields(bytes),
            (std::vector<std::string>{"/               ", "//              ", "a.o/            ",
                                      "odd.txt/        ", "/0              ", "fifteen_chars.o/",
                                      "/27             ", "text.txt/       "}));
  EXPECT_NE(bytes.find("a_very_long_member_name.o/\nsixteen_chars__.o/\n"), std::string::npos);

  // Written again, the same bytes; read back, the map llvm-nm-19 sees.
  std::string again = in.dir.path("again.a");
  // The second archive has another file name, so equal bytes also show that the output does not
  // depend on where it is written.
  ASSERT_TRUE(write_archive(again, in.files, "fake-elf", FILE_DETERMINISTIC, true));
  EXPECT_EQ(read_file(again), bytes);
  open_archive ar(ours, "fake-elf");
  ASSERT_NE(ar.zfile, nullptr);
  EXPECT_EQ(probe_map(ar.zfile), nm_map(ours));
  EXPECT_EQ(probe_members(ar.zfile), ar_list(ours));
}

TEST(ArchiveWrite, HeadersFromTheFileSystem) {
  inputs in;
  fake_target_scope scope({&in.elf});
  setenv("SOURCE_DATE_EPOCH", "1234", 1);
  std::string path = in.dir.path("dated.a");
  // The result is kept and asserted only after the variable is unset. An ASSERT leaves the test at
  // once, and the setting would otherwise leak into later tests in the same process.
  bool written = write_archive(path, {in.files[1]}, "fake-elf", 0, false);
  unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_TRUE(written);
  struct stat st;
  ASSERT_EQ(stat(in.files[1].c_str(), &st), 0);
  char expected[61];
  // The fields are 16 + 12 + 6 + 6 + 8 + 10 bytes and a two-byte end mark, 60 in all, with one
  // more in the buffer for the terminator. The mode is the whole `st_mode` in octal, file type
  // bits included. The member's single byte is then padded with a newline.
  snprintf(expected, sizeof expected, "odd.txt/        %-12d%-6ld%-6ld%-8lo%-10d`\n", 1234,
           long(st.st_uid), long(st.st_gid), (unsigned long)st.st_mode, 1);
  // No object member: no map even though one was asked for.
  EXPECT_EQ(read_file(path), std::string("!<arch>\n") + expected + "x\n");
}

TEST(ArchiveWrite, InMemoryMembers) {
  fake_format elf;
  make_fake_format(elf, "fake-elf", "\177ELF");
  fake_target_scope scope({&elf});
  temp_dir dir;
  std::string path = dir.path("mem.a");
  zorv *archive = zorv_openw(path.c_str(), "fake-elf");
  ASSERT_TRUE(zorv_set_format(archive, zorv_archive));

  // A member that lives in memory gets the current time (here the epoch
  // setting), the process's ids and mode 644.
  zorv *member = zorv_create("in-memory.o", archive);
  ASSERT_TRUE(zorv_make_writable(member));
  ASSERT_EQ(zorv_write("abc", 3, member), 3u);
  // The member was filled through the writing interface and is turned round by hand, because
  // closing an archive refuses members that are still open for writing.
  member->direction = read_direction;
  archive->archive_head = member;
  setenv("SOURCE_DATE_EPOCH", "99", 1);
  bool closed = zorv_close(archive);
  unsetenv("SOURCE_DATE_EPOCH");
  ASSERT_TRUE(closed);
  char expected[61];
  // Three bytes of data are an odd length, so the newline after "abc" is padding and is not
  // counted in the size field.
  snprintf(expected, sizeof expected, "in-memory.o/    %-12d%-6ld%-6ld%-8o%-10d`\n", 99,
           long(getuid()), long(getgid()), 0644, 3);
  EXPECT_EQ(read_file(path), std::string("!<arch>\n") + expected + "abc\n");
}

TEST(ArchiveWrite, MembersThatCannotBeWritten) {
  fake_format elf;
  make_fake_format(elf, "fake-elf", "\177ELF");
  fake_target_scope scope({&elf});
  temp_dir dir;
  std::string present = dir.write("present.o", "data");
  struct row {
    const char *what;
    // The archive is passed in because an in-memory member is created with it as the model; rows
    // that open a file by name ignore it.
    std::function<zorv *(zorv *archive)> member;
    const char *message; // after "error reading <name>: "
  } rows[] = {
      {"open for writing", [&](zorv *) { return zorv_openw(dir.path("w.o").c_str(), "fake-elf"); },
       "invalid operation"},
      {"gone from the disk",
       [&](zorv *) {
         std::string p = dir.write("gone.o", "x");
         // The file is removed only after it was opened with success, so the failure shows up when
         // the archive is written and not while the member is set up.
         zorv *m = zorv_openr(p.c_str(), "fake-elf");
         unlink(p.c_str());
         return m;
       },
       strerror(ENOENT)},
      {"too big for the size field",
       [&](zorv *archive) {
         zorv *m = zorv_create("big.o", archive);
         zorv_make_writable(m);
         zorv_write("x", 1, m);
         // Only the recorded size is changed; one byte is really held. The size field has ten
         // digits, so 9999999999 is the largest value that fits and this is the first that does
         // not.
         static_cast<zorv_in_memory *>(m->stream)->size = 10000000000ull;
         m->direction = read_direction;
         return m;
       },
       "file too big"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    zorv *archive = zorv_openw(dir.path("x.a").c_str(), "fake-elf");
    ASSERT_TRUE(zorv_set_format(archive, zorv_archive));
    // A member that can be written comes first, so the message has to name the one that failed and
    // not simply the head of the list.
    zorv *good = zorv_openr(present.c_str(), "fake-elf");
    zorv *bad = r.member(archive);
    ASSERT_NE(bad, nullptr);
    archive->archive_head = good;
    good->archive_next = bad;
    // The name is copied before the close, so the expected message does not depend on the member
    // still being there afterwards.
    std::string name = bad->filename;
    zorv_clear_error();
    EXPECT_FALSE(zorv_close(archive));
    // The general code says that an input failed; its message carries the member's name and the
    // underlying reason, which is what differs between the rows.
    EXPECT_EQ(zorv_get_error(), zorv_error_on_input);
    EXPECT_STREQ(zorv_error_message(zorv_error_on_input),
                 ("error reading " + name + ": " + r.message).c_str());
  }
}

// Maps whose member positions reach 4 GiB switch to the 64-bit form; in a
// thin archive only the headers count.
TEST(ArchiveWrite, LargeArchivesGetTheSixtyFourBitMap) {
  temp_dir dir;
  struct row {
    const char *what;
    uint64_t first_size; // data size of the first member
    bool thin;
    const char *map_name;
  } rows[] = {
      {"small", 100, false, "/               "},
      {"past 4 GiB", uint64_t(5) << 30, false, "/SYM64/         "},
      {"thin", uint64_t(5) << 30, true, "/               "},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string path = dir.path("big.a");
    zorv *archive = zorv_openw(path.c_str(), "elf64-little");
    ASSERT_TRUE(zorv_set_format(archive, zorv_archive));
    // The map writer is called directly, without the close that normally writes the magic, so the
    // magic is put in by hand. Positions in the map count from the start of the file and include
    // these 8 bytes.
    ASSERT_EQ(zorv_write("!<arch>\n", 8, archive), 8u);
    archive->thin_archive = r.thin;
    archive->flags |= FILE_DETERMINISTIC;
    // Two members whose headers say how big they are.
    zorv *members[2];
    // No data stands behind these members. The position arithmetic needs only `data_size`, which
    // lets the test go past 4 GiB without writing such a file.
    for (int i = 0; i < 2; ++i) {
      members[i] = _zorv_new_descriptor();
      auto *data = static_cast<zorv_member_data *>(zorv_zmalloc(sizeof(zorv_member_data)));
      data->data_size = i == 0 ? r.first_size : 1;
      members[i]->member_data = data;
    }
    members[0]->archive_next = members[1];
    archive->archive_head = members[0];
    // The last field is the offset of the name among the map's strings: "first" with its
    // terminator takes 6 bytes, so "second" starts at 6 and the strings take 13 together.
    orl map[] = {{"first", members[0], 0}, {"second", members[1], 6}};
    // 64 is the number of bytes that will lie between the map and the first member, the place of a
    // name table. It moves every position in the map, as `first` below shows.
    ASSERT_TRUE(_zorv_write_sysv_map(archive, 64, map, 2, 13));
    // The bytes are read back through the file's path while the archive is still open, so they
    // must be flushed first.
    zorv_flush(archive);
    std::string bytes = read_file(path);
    // The members are unhooked before the archive is closed, because the loop below closes them
    // itself.
    archive->archive_head = nullptr;
    zorv_close_all_done(archive);
    for (zorv *m : members)
      zorv_close_all_done(m);

    ASSERT_GE(bytes.size(), 68u);
    EXPECT_EQ(bytes.substr(8, 16), r.map_name);
    bool wide = r.map_name[1] == 'S';
    // The wide form has an 8-byte count, two 8-byte positions and 13 bytes of names, 37 bytes
    // rounded up to 40. The narrow form has 4 + 8 + 13 = 25, padded to 26.
    size_t map_size = wide ? (8 + 16 + 13 + 7) / 8 * 8 : 4 + 8 + 13 + 1;
    EXPECT_EQ(std::stoul(bytes.substr(8 + 48, 10)), map_size);
    EXPECT_EQ(bytes.size(), 8 + 60 + map_size);
    uint64_t first = 8 + 60 + map_size + 64;
    // Small: the first header is at 8 + 60 + 26 + 64 = 158, the second at 158 + 60 + 100 = 318.
    // With 5 GiB of data the second lies beyond 32 bits, but in the thin archive it is at 218, so
    // the narrow form is enough. The larger sizes are even, so no pad byte enters the sum.
    uint64_t second = first + 60 + (r.thin ? 0 : r.first_size);
    std::string body = bytes.substr(68);
    if (wide)
      EXPECT_EQ(body.substr(0, 24), be64(2) + be64(first) + be64(second));
    else
      EXPECT_EQ(body.substr(0, 12), be32(2) + be32(uint32_t(first)) + be32(uint32_t(second)));
    // The length is given explicitly because the text contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(body.substr(wide ? 24 : 12, 13), std::string("first\0second\0", 13));
  }
}

// The BSD map, as the library can write it: integers in the target's header
// byte order, dated a minute after the file unless deterministic.
TEST(ArchiveWrite, BsdMapReadsBack) {
  struct row {
    const char *base;
    flagword flags;
  } rows[] = {{"little", 0}, {"big", 0}, {"little", FILE_DETERMINISTIC}};
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.base) + (r.flags ? " deterministic" : ""));
    // The inputs are built anew for each row because the row changes the target's functions and
    // byte order; a shared one would carry the big-endian setting into the last row.
    inputs in;
    if (std::string(r.base) == "big") {
      // The reader and writer of 32-bit header integers are replaced together with the declared
      // byte order. If only some of them changed, the map would be written in one order and read
      // in the other.
      zorv_target t = elf64_be_vec;
      in.elf.target.header_byteorder = ZORV_ENDIAN_BIG;
      in.elf.target.zorv_h_getx32 = t.zorv_h_getx32;
      in.elf.target.zorv_h_putx32 = t.zorv_h_putx32;
    }
    in.elf.target.write_archive_map = _zorv_write_bsd_map;
    in.elf.target.update_map_timestamp = _zorv_update_map_timestamp;
    fake_target_scope scope({&in.elf});
    std::string path = in.dir.path("bsd.a");
    ASSERT_TRUE(write_archive(path, in.files, "fake-elf", r.flags, true));

    std::string bytes = read_file(path);
    EXPECT_EQ(bytes.substr(8, 16), "__.SYMDEF       ");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The date field starts at 24, after the 8-byte magic and the 16-byte name, and is 12 wide.
    // The user and group ids follow at 36 with 6 bytes each.
    long date = std::stol(bytes.substr(24, 12));
    if (r.flags) {
      EXPECT_EQ(date, 0);
      EXPECT_EQ(bytes.substr(36, 12), "0     0     ");
    } else {
      // A map dated before its archive is taken as out of date by traditional linkers, so the
      // stored date has to lie after the file's last change.
      EXPECT_GT(date, long(st.st_mtime));
    }

    // Our reader finds the same map the System V form would give.
    open_archive ar(path, "fake-elf");
    ASSERT_NE(ar.zfile, nullptr);
    EXPECT_EQ(probe_map(ar.zfile), "Archive map\nfoo in a.o\nbar in a.o\ncc in a.o\n"
                                   "long_fn in a_very_long_member_name.o\n"
                                   "wk in a_very_long_member_name.o\n"
                                   "f15 in fifteen_chars.o\nf16 in sixteen_chars__.o\n");
    EXPECT_EQ(probe_members(ar.zfile), "a.o\nodd.txt\na_very_long_member_name.o\n"
                                       "fifteen_chars.o\nsixteen_chars__.o\ntext.txt\n");
  }
}

TEST(ArchiveWrite, MapTimestampUpdate) {
  temp_dir dir;
  std::string path = dir.path("t.a");
  zorv *archive = zorv_openw(path.c_str(), "elf64-little");
  ASSERT_TRUE(zorv_set_format(archive, zorv_archive));
  std::string fake_header(60, ' ');
  zorv_write(("!<arch>\n" + fake_header).data(), 68, archive);
  zorv_archive_data *data = zorv_archive_data_of(archive);
  // This is the file offset of the date in the first header: 8 for the magic and 16 for the name.
  // The update writes there directly, so the blank header above is all the archive it needs.
  data->map_date_position = 24;

  // Dated before the file: the date becomes the file's time + 60, and the
  // next try finds nothing to do.
  data->map_timestamp = 5;
  // False means that a new date was written and the check has to be repeated, because that write
  // itself changes the file's time. True means that the date can stand.
  EXPECT_FALSE(_zorv_update_map_timestamp(archive));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(data->map_timestamp, int64_t(st.st_mtime) + 60);
  zorv_flush(archive);
  EXPECT_EQ(std::stol(read_file(path).substr(24, 12)), long(st.st_mtime) + 60);
  // Writing the date moved the file's time again, but by far less than the 60 seconds of margin,
  // so the stored date is still the later one.
  EXPECT_TRUE(_zorv_update_map_timestamp(archive));

  // The epoch's own date is kept; so is every date of a deterministic file.
  setenv("SOURCE_DATE_EPOCH", "7", 1);
  // With the epoch set to 7, the expected date is 7 + 60 = 67. It is far older than the file, yet
  // it has to count as settled.
  data->map_timestamp = 67;
  EXPECT_TRUE(_zorv_update_map_timestamp(archive));
  unsetenv("SOURCE_DATE_EPOCH");
  // Zero is older than the file and would be replaced in an ordinary archive; the flag alone keeps
  // it.
  data->map_timestamp = 0;
  archive->flags |= FILE_DETERMINISTIC;
  EXPECT_TRUE(_zorv_update_map_timestamp(archive));
  EXPECT_EQ(data->map_timestamp, 0);
  zorv_close_all_done(archive);
}

TEST(ArchiveWrite, SlowTimestampUpdatesAreReported) {
  inputs in;
  // The counter is static because the replacement must convert to a plain function pointer, which
  // a capturing lambda cannot. It is reset below since it survives a repeated run of the test.
  static int tries;
  tries = 0;
  in.elf.target.update_map_timestamp = [](zorv *) {
    ++tries;
    return false;
  };
  fake_target_scope scope({&in.elf});
  io_fixture::message_capture messages;
  ASSERT_TRUE(write_archive(in.dir.path("slow.a"), in.files, "fake-elf", 0, true));
  // After five attempts the library gives up. The archive still counts as written, and each
  // attempt leaves one warning.
  EXPECT_EQ(tries, 5);
  EXPECT_EQ(messages.texts(),
            std::vector<std::string>(5, "warning: writing archive was slow: rewriting timestamp"));
}

// A thin archive names its members relative to itself: the same bytes as
// llvm-ar-19's; members of a normal archive are named "/offset:position".
TEST(ArchiveWrite, ThinArchives) {
  inputs in;
  fake_target_scope scope({&in.elf});
  run_ok("cd '" + in.dir.root() + "' && mkdir sub && cp a.o sub/a.o");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Both writers are given relative member names, so they must run from the same directory. The
  // old directory is restored before the first assertion on the result, so that a failed write
  // does not leave later tests in the wrong place.
  ASSERT_EQ(chdir(in.dir.root().c_str()), 0);
  bool written = write_archive("thin.a", {"sub/a.o", "a_very_long_member_name.o", "odd.txt"},
                               "fake-elf", FILE_DETERMINISTIC, true, true);
  run_ok("llvm-ar-19 rcsT theirs.a sub/a.o a_very_long_member_name.o odd.txt");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(in.dir.path("thin.a")), read_file(in.dir.path("theirs.a")));

  // Members of a normal archive.
  run_ok("cd '" + in.dir.root() + "' && llvm-ar-19 rcs lib.a a.o odd.txt text.txt");
  open_archive lib(in.dir.path("lib.a"), "fake-elf");
  ASSERT_NE(lib.zfile, nullptr);
  zorv *archive = zorv_openw(in.dir.path("nested.a").c_str(), "fake-elf");
  ASSERT_TRUE(zorv_set_format(archive, zorv_archive));
  archive->thin_archive = 1;
  archive->flags |= FILE_DETERMINISTIC;
  archive->has_map = 1;
  zorv **link = &archive->archive_head;
  std::vector<std::string> expected;
  for (zorv *m = zorv_open_next_member(lib.zfile, nullptr); m != nullptr;
       m = zorv_open_next_member(lib.zfile, m)) {
    // The archive closes its members; copies keep the reader's cache apart.
    lib.zfile->no_member_cache = 1;
    // `origin` is where the member's data starts; going back over a name stored behind the header
    // and then over the 60-byte header gives the header's position. With the cache off this yields
    // a second descriptor, which the new archive may close while `m` stays valid for the next step
    // of the loop.
    zorv *copy = _zorv_archive_member_at_filepos(
        lib.zfile,
        file_ptr(m->origin - 60 - static_cast<zorv_member_data *>(m->member_data)->extra_size),
        nullptr);
    lib.zfile->no_member_cache = 0;
    // The contents are read before the new archive is closed, since the close takes the copies
    // with it.
    expected.push_back(member_bytes(copy));
    *link = copy;
    link = &copy->archive_next;
  }
  ASSERT_EQ(expected.size(), 3u);
  ASSERT_TRUE(zorv_close(archive)) << zorv_error_message(zorv_get_error());

  std::string bytes = read_file(in.dir.path("nested.a"));
  EXPECT_NE(bytes.find(in.dir.path("lib.a") + "/\n"), std::string::npos);
  open_archive thin(in.dir.path("nested.a"), "fake-elf");
  ASSERT_NE(thin.zfile, nullptr);
  EXPECT_EQ(probe_map(thin.zfile), "Archive map\nfoo in a.o\nbar in a.o\ncc in a.o\n");
  std::vector<std::string> contents;
  // The thin archive holds no data of these members, so reading them has to go through lib.a,
  // which must still be in place.
  for (zorv *m = zorv_open_next_member(thin.zfile, nullptr); m != nullptr;
       m = zorv_open_next_member(thin.zfile, m))
    contents.push_back(member_bytes(m));
  EXPECT_EQ(contents, expected);
}

// A member read from an archive that stored its name after the header is
// copied with the data alone.
TEST(ArchiveWrite, MembersWithBsd44NamesAreCopiedWhole) {
  temp_dir dir;
  raw_archive source;
  // The size field counts the stored name as well: 8 bytes of zero-padded name and 4 of data make
  // 12. The explicit length keeps the zero bytes inside the string.
  source.add_raw(header("#1/8", "12"), std::string("name.o\0\0data", 12));
  open_archive in(dir.write("bsd44.a", source.bytes), "elf64-little");
  ASSERT_NE(in.zfile, nullptr);
  zorv *member = zorv_open_next_member(in.zfile, nullptr);
  ASSERT_NE(member, nullptr);
  in.zfile->no_member_cache = 1;
  // 8 is the position of the first header, just behind the magic. The copy is separate from
  // `member`, so closing the new archive leaves the reader's own descriptor alone.
  zorv *copy = _zorv_archive_member_at_filepos(in.zfile, 8, nullptr);

  std::string path = dir.path("copy.a");
  zorv *archive = zorv_openw(path.c_str(), "elf64-little");
  ASSERT_TRUE(zorv_set_format(archive, zorv_archive));
  archive->archive_head = copy;
  ASSERT_TRUE(zorv_close(archive));
  EXPECT_EQ(ar_list(path), "name.o\n");
  open_archive out(path, "elf64-little");
  ASSERT_NE(out.zfile, nullptr);
  zorv *read_back = zorv_open_next_member(out.zfile, nullptr);
  ASSERT_NE(read_back, nullptr);
  // If the copy used the header's size of 12, the name would reappear in front of the data; 4
  // bytes are left once the stored name is taken off.
  EXPECT_EQ(member_bytes(read_back), "data");
}

// The name schemes the library offers besides the System V one.
TEST(ArchiveWrite, OtherNameSchemes) {
  struct row {
    const char *what;
    bool (*build)(zorv *, char **, zorv_size_type *, const char **);
    bool (*write_header)(zorv *, zorv *);
    std::vector<std::string> fields;
    bool llvm_reads_it;
  } rows[] = {
      {"BSD 4.4 names after the header",
       _zorv_build_bsd44_names,
       _zorv_bsd44_write_member_header,
       {"a.o/            ", "#1/28           ", "odd.txt/        "},
       true},
      {"BSD table",
       _zorv_build_bsd_extended_names,
       _zorv_archive_write_member_header,
       {"ARFILENAMES/    ", "a.o/            ", "/0              ", "odd.txt/        "},
       false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    inputs in;
    in.elf.target.build_extended_name_table = r.build;
    in.elf.target.write_member_header = r.write_header;
    fake_target_scope scope({&in.elf});
    // The long name stands between two short ones, so a wrong size or offset for it would also
    // spoil the header that follows.
    std::vector<std::string> files = {in.files[0], in.files[2], in.files[1]};
    std::string path = in.dir.path("other.a");
    ASSERT_TRUE(write_archive(path, files, "fake-elf", FILE_DETERMINISTIC, false));
    std::string bytes = read_file(path);
    // In the first scheme the 25-character name is padded to a multiple of 4, which gives "#1/28".
    // In the second, a table member comes first and "/0" points to its start.
    EXPECT_EQ(name_fields(bytes), r.fields);
    if (r.llvm_reads_it) EXPECT_EQ(ar_list(path), "a.o\na_very_long_member_name.o\nodd.txt\n");
    // The table is the first member, so its data begins at 8 + 60 = 68, and its names end with a
    // newline and no slash. Names stored behind a header are padded with zero bytes, so the search
    // for the newline form finds nothing.
    EXPECT_EQ(bytes.find("a_very_long_member_name.o\n"), r.llvm_reads_it ? std::string::npos : 68);
    open_archive ar(path, "fake-elf");
    ASSERT_NE(ar.zfile, nullptr);
    std::vector<std::string> contents;
    for (zorv *m = zorv_open_next_member(ar.zfile, nullptr); m != nullptr;
         m = zorv_open_next_member(ar.zfile, m))
      contents.push_back(member_bytes(m));
    EXPECT_EQ(contents, (std::vector<std::string>{read_file(files[0]), read_file(files[1]),
                                                  read_file(files[2])}));
  }
}

TEST(ArchiveWrite, MapLeavesOutOldMapsAndLocalSymbols) {
  inputs in;
  fake_target_scope scope({&in.elf});
  // An old "__.SYMDEF" member at the head of the list is not written.
  std::string old_map = in.dir.write("__.SYMDEF", "old");
  zorv *stale = zorv_openr(old_map.c_str(), "fake-elf");
  zorv_set_filename(stale, "__.SYMDEF");
  // One zeroed block holds the member data, the 60 header bytes and a terminator. The header
  // pointer leads into the same block, so it must not be freed separately.
  auto *stale_data = static_cast<zorv_member_data *>(zorv_zmalloc(sizeof(zorv_member_data) + 61));
  stale_data->header = reinterpret_cast<char *>(stale_data + 1);
  memcpy(stale_data->header, header("__.SYMDEF/", "3").data(), 60);
  stale_data->data_size = 3;
  stale->member_data = stale_data;
  // Of these three only the last may enter the map: a local symbol cannot satisfy another file's
  // reference, and a weak but undefined one has no definition to offer, while an indirect symbol
  // counts as a definition.
  in.elf.symbols["a.o"].push_back({"local_sym", SYM_LOCAL, 'T'});
  in.elf.symbols["a.o"].push_back({"undef_weak", SYM_WEAK, 'U'});
  in.elf.symbols["a.o"].push_back({"indirect", SYM_INDIRECT, 'T'});

  std::string path = in.dir.path("m.a");
  zorv *archive = zorv_openw(path.c_str(), "fake-elf");
  ASSERT_TRUE(zorv_set_format(archive, zorv_archive));
  archive->has_map = 1;
  archive->flags |= FILE_DETERMINISTIC;
  zorv *a = zorv_openr(in.files[0].c_str(), "fake-elf");
  archive->archive_head = stale;
  stale->archive_next = a;
  ASSERT_TRUE(zorv_close(archive)) << zorv_error_message(zorv_get_error());
  // The old map was left out of the archive's list, so closing the archive does not close it. `a`
  // was written and closed with the archive and must not be closed again.
  zorv_close(stale);

  EXPECT_EQ(ar_list(path), "a.o\n");
  EXPECT_EQ(nm_map(path), "Archive map\nfoo in a.o\nbar in a.o\ncc in a.o\nindirect in a.o\n");
}

TEST(ArchiveWrite, FailingSymbolReadFailsTheWrite) {
  inputs in;
  // A negative bound is how a target reports that it cannot read the symbols. The map has to be
  // asked for below, as symbols are read for its sake, and the target's own error must reach the
  // caller unchanged.
  in.elf.target.symtab_upper_bound = [](zorv *) -> long {
    zorv_set_error(zorv_error_no_symbols);
    return -1;
  };
  fake_target_scope scope({&in.elf});
  zorv_clear_error();
  EXPECT_FALSE(write_archive(in.dir.path("f.a"), in.files, "fake-elf", 0, true));
  EXPECT_EQ(zorv_get_error(), zorv_error_no_symbols);
}

TEST(ArchiveWrite, SlimIntermediateLanguageMembersNeedAPlugin) {
  inputs in;
  // The marker is given in both spellings, with two and with three leading underscores, in two
  // different members. The single message names a.o because it comes first in the list. An earlier
  // write of such a member in the same process would use the message up.
  in.elf.symbols["a.o"].push_back({"__gnu_lto_slim", SYM_GLOBAL, 'T'});
  in.elf.symbols["fifteen_chars.o"].push_back({"___gnu_lto_slim", SYM_GLOBAL, 'T'});
  fake_target_scope scope({&in.elf});
  io_fixture::message_capture messages;
  ASSERT_TRUE(write_archive(in.dir.path("lto.a"), in.files, "fake-elf", 0, true));
  // Said once for the whole process.
  ASSERT_EQ(messages.texts().size(), 1u);
  EXPECT_EQ(messages.texts()[0], in.files[0] + ": plugin needed to handle lto object");
}

// ---------------------------------------------------------------------------
// Field and name helpers

TEST(ArchiveWrite, NameFieldRules) {
  zorv_target t = elf64_le_vec;
  // The archive is never opened: the helpers need no more than its flags and its target.
  zorv archive{};
  archive.target = &t;
  struct row {
    const char *what;
    void (*fill)(zorv *, const char *, char *);
    const char *path;
    flagword flags;
    const char *field;
  } rows[] = {
      {"whole, short", zorv_dont_truncate_arname, "dir/abc.o", 0, "abc.o/          "},
      {"whole, 15", zorv_dont_truncate_arname, "fifteen_chars.o", 0, "fifteen_chars.o/"},
      {"whole, 16 is left for the table", zorv_dont_truncate_arname, "sixteen_chars__.o", 0,
       "                "},
      {"whole, full path", zorv_dont_truncate_arname, "d/x.o", FILE_ARCHIVE_FULL_PATH,
       "d/x.o/          "},
      {"whole, traditional cuts", zorv_dont_truncate_arname, "sixteen_chars__.o",
       FILE_TRADITIONAL_FORMAT, "sixteen_chars__"},
      {"cut, short", _zorv_truncate_arname, "/p/abc.o", 0, "abc.o/          "},
      {"cut, long", _zorv_truncate_arname, "a_very_long_member_name.o", 0, "a_very_long_mem "},
      {"cut keeping .o", _zorv_truncate_arname_keep_dot_o, "a_very_long_member_name.o", 0,
       "a_very_long_m.o/"},
      {"cut keeping .o, other suffix", _zorv_truncate_arname_keep_dot_o, "a_very_long_name.c", 0,
       "a_very_long_nam/"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    archive.flags = r.flags;
    char field[61];
    // The helpers write only the characters of the name, so the blanks must be there beforehand.
    // They also show when a name was left for the table, because then nothing changes.
    memset(field, ' ', 60);
    field[60] = '\0';
    r.fill(&archive, r.path, field);
    EXPECT_EQ(std::string(field, 16), std::string(r.field).append(16 - strlen(r.field), ' '));
    // The other 44 bytes hold the date, ids, mode and size, which a long name must not run into.
    EXPECT_EQ(std::string(field + 16, 44), std::string(44, ' '));
  }
}

TEST(ArchiveWriteDeathTest, NamelessMemberIsAnInternalError) {
  zorv_target t = elf64_le_vec;
  zorv archive{};
  archive.target = &t;
  char field[60];
  // The call ends the process, so it runs in a child. The expected text is matched against what
  // that child prints to its error stream.
  EXPECT_EXIT(zorv_dont_truncate_arname(&archive, nullptr, field), testing::ExitedWithCode(1),
              "internal error");
}

TEST(ArchiveWrite, HeaderFields) {
  // Header fields have no terminator, so the buffer has exactly the width of the field and the
  // strings below are built with an explicit length.
  char field[12];
  _zorv_ar_spacepad(field, 12, "%-12ld", 42);
  EXPECT_EQ(std::string(field, 12), "42          ");
  _zorv_ar_spacepad(field, 6, "%ld", 12345678);
  EXPECT_EQ(std::string(field, 6), "123456"); // cut to the field
  _zorv_ar_spacepad(field, 8, "%-8lo", 0100644);
  EXPECT_EQ(std::string(field, 8), "100644  ");

  char size[10];
  // Unlike the other fields, a size is never cut: a reader finds the next header by it, so a
  // shortened number would lose everything that follows. A value that does not fit is refused
  // instead.
  EXPECT_TRUE(_zorv_ar_sizepad(size, 10, 9999999999ull));
  EXPECT_EQ(std::string(size, 10), "9999999999");
  zorv_clear_error();
  EXPECT_FALSE(_zorv_ar_sizepad(size, 10, 10000000000ull));
  EXPECT_EQ(zorv_get_error(), zorv_error_file_too_big);
}

TEST(ArchiveWrite, RelativePaths) {
  temp_dir dir;
  // Every path and reference used in the rows exists on disk, so the result does not rest on how
  // missing files are treated.
  run_ok("mkdir -p '" + dir.path("a/b") + "' '" + dir.path("a/c/d") + "' && cd '" + dir.root() +
         "' && touch a/b/x.o a/x.o a/lib.a a/c/lib.a a/c/d/lib.a");
  struct row {
    std::string path, reference, expected;
  } rows[] = {
      {dir.path("a/b/x.o"), dir.path("a/lib.a"), "b/x.o"},
      {dir.path("a/x.o"), dir.path("a/c/d/lib.a"), "../../x.o"},
      {dir.path("a/b/x.o"), dir.path("a/c/lib.a"), "../b/x.o"},
      {dir.path("a/b/../b/x.o"), dir.path("a/c/./lib.a"), "../b/x.o"},
  };
  // Only the directories of the reference count, not its last part. From a/c/d/lib.a to a/x.o the
  // common part is a, and leaving d and c gives "../../x.o". In the last row "b/../b" and "./"
  // have to be resolved before the comparison, or they would be counted as directories.
  for (const row &r : rows)
    EXPECT_STREQ(_zorv_archive_relative_path(r.path.c_str(), r.reference.c_str()),
                 r.expected.c_str())
        << r.path << " from " << r.reference;
}

} // namespace
