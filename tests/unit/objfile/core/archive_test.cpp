// Tests of archive reading: recognition, the three kinds of symbol map, long
// names, member headers, fetching and walking members of normal, thin and
// nested archives, the member cache, member status and the clean-up at close.
// Archives made by llvm-ar-19 are compared with what llvm-nm-19 and
// llvm-ar-19 say about them; the unusual and the broken ones are put
// together byte by byte.
#include "objfile/core/zorv.h"

#include "objfile/core/linker.h"

#include "archive_fixture.h"
#include "utility/hashtab.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

namespace {

using namespace archive_fixture;

// The objects most tests put into archives.
struct objects {
  temp_dir dir;
  std::string a, long_name, text, odd, sub_a;
  objects() {
    a = assemble(dir, "a.o",
                 ".globl foo\nfoo: ret\n.data\n.globl bar\nbar: .word 1\n.comm cc,8,8\n");
    long_name = assemble(dir, "a_very_long_member_name.o",
                         ".globl long_fn\nlong_fn: ret\n.weak wk\nwk: ret\ncall undefined_fn\n");
    text = dir.write("text.txt", "some text\n");
    odd = dir.write("odd.txt", "x");
    run_ok("mkdir -p '" + dir.path("sub") + "' && cp '" + a + "' '" + dir.path("sub/a.o") + "'");
    sub_a = dir.path("sub/a.o");
  }
  // Runs llvm-ar-19 in the directory (names stay relative).
  std::string ar(const std::string &archive, const std::string &arguments,
                 const std::string &environment = "") {
    run_ok("cd '" + dir.root() + "' && rm -f '" + archive + "' && " + environment + " llvm-ar-19 " +
           arguments);
    return dir.path(archive);
  }
};

// What the library and the LLVM tools say about an archive agree: the map,
// the member list and every member's bytes.
TEST(ArchiveRead, MapAndMembersMatchTheLlvmTools) {
  objects o;
  struct row {
    const char *what;
    const char *archive;
    const char *arguments;
    const char *environment;
    bool thin, map, sym64;
  } rows[] = {
      {"System V map, long names, odd sizes", "lib.a",
       "rcs lib.a a.o a_very_long_member_name.o text.txt odd.txt", "", false, true, false},
      {"64-bit map", "lib64.a", "rcs lib64.a a.o odd.txt a_very_long_member_name.o",
       "SYM64_THRESHOLD=0", false, true, true},
      {"thin", "thin.a", "rcsT thin.a sub/a.o a_very_long_member_name.o odd.txt", "", true, true,
       false},
      {"no map", "nomap.a", "rcS nomap.a odd.txt a.o", "", false, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string path = o.ar(r.archive, r.arguments, r.environment);
    std::string bytes = read_file(path);
    EXPECT_EQ(bytes.compare(8, 16, "/SYM64/         ") == 0, r.sym64);

    open_archive ar(path);
    ASSERT_NE(ar.zfile, nullptr);
    EXPECT_EQ(ar.zfile->thin_archive, r.thin);
    EXPECT_EQ(ar.zfile->has_map, r.map);
    if (r.map) EXPECT_EQ(probe_map(ar.zfile), nm_map(path));
    EXPECT_EQ(probe_members(ar.zfile), ar_list(path));

    // Every member reads as the file it was made from.
    for (zorv *m = zorv_open_next_member(ar.zfile, nullptr); m != nullptr;
         m = zorv_open_next_member(ar.zfile, m))
      EXPECT_EQ(member_bytes(m), read_file(o.dir.path(member_name(m)))) << member_name(m);
  }
}

TEST(ArchiveRead, EmptyArchiveHasNoMapAndNoMembers) {
  temp_dir dir;
  open_archive ar(dir.write("empty.a", "!<arch>\n"));
  ASSERT_NE(ar.zfile, nullptr);
  EXPECT_FALSE(ar.zfile->has_map);
  EXPECT_EQ(zorv_open_next_member(ar.zfile, nullptr), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_no_more_members);
}

TEST(ArchiveRead, RecognitionRefusesWhatIsNoArchive) {
  temp_dir dir;
  struct row {
    const char *what;
    std::string bytes;
  } rows[] = {
      {"short", "!<arc"},
      {"other magic", "!<arch>x"},
      {"broken map", "!<arch>\n" + header("/", "2") + "ab"},
      {"broken name table", "!<arch>\n" + header("//", "99") + "ab"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    zorv *zfile = zorv_openr(dir.write("x.a", r.bytes).c_str(), "elf64-little");
    ASSERT_NE(zfile, nullptr);
    EXPECT_FALSE(zorv_check_format(zfile, zorv_archive));
    // The check itself says "wrong format" whatever went wrong, and leaves
    // nothing behind.
    zfile->format = zorv_archive;
    zorv_seek(zfile, 0, SEEK_SET);
    zorv_clear_error();
    EXPECT_EQ(_zorv_archive_check_format(zfile), nullptr);
    EXPECT_EQ(zorv_get_error(), zorv_error_wrong_format);
    EXPECT_EQ(zfile->tdata, nullptr);
    EXPECT_FALSE(zfile->has_map);
    zfile->format = zorv_unknown;
    zorv_close(zfile);
  }
}

// ---------------------------------------------------------------------------
// The readers of the map, the name table and the headers, one at a time.

// A descriptor of `bytes` set up as the archive check leaves it before the
// map is read: archive data attached, positioned after the magic.
struct prepared {
  temp_dir dir;
  zorv *zfile;
  explicit prepared(const std::string &bytes, const char *target = "elf64-little") {
    zfile = zorv_openr(dir.write("p.a", bytes).c_str(), target);
    zfile->format = zorv_archive;
    zfile->thin_archive = bytes.compare(0, 8, "!<thin>\n") == 0;
    auto *data = static_cast<zorv_archive_data *>(zorv_zalloc(zfile, sizeof(zorv_archive_data)));
    data->first_member_position = 8;
    zfile->tdata = data;
    zorv_seek(zfile, 8, SEEK_SET);
  }
  ~prepared() { zorv_close(zfile); }
  zorv_archive_data *data() const { return zorv_archive_data_of(zfile); }
};

std::string sysv_map_data(const std::vector<std::pair<std::string, uint32_t>> &entries,
                          bool final_nul = true) {
  std::string positions, names;
  for (auto &[name, position] : entries) {
    positions += be32(position);
    names += name + '\0';
  }
  if (!final_nul && !names.empty()) names.pop_back();
  return be32(uint32_t(entries.size())) + positions + names;
}

// A BSD map: the entry array's size, {name offset, position} pairs, the
// strings' size and the strings, in the target's header byte order.
std::string bsd_map_data(const std::vector<std::pair<std::string, uint32_t>> &entries, bool little,
                         bool final_nul = true) {
  auto u32 = [little](uint32_t v) { return little ? le32(v) : be32(v); };
  std::string array, names;
  for (auto &[name, position] : entries) {
    array += u32(uint32_t(names.size())) + u32(position);
    names += name + '\0';
  }
  if (!final_nul && !names.empty()) names.pop_back();
  return u32(uint32_t(array.size())) + array + u32(uint32_t(names.size())) + names;
}

TEST(ArchiveRead, BrokenMapsGiveTheirErrors) {
  struct row {
    const char *what;
    std::string bytes;
    zorv_error_type error;
  } rows[] = {
      {"BSD: entry array not a multiple of 8",
       "!<arch>\n" + header("__.SYMDEF", "16") + le32(12) + std::string(12, '\0'),
       zorv_error_wrong_format},
      {"BSD: entry array larger than the map",
       "!<arch>\n" + header("__.SYMDEF", "16") + le32(16) + std::string(12, '\0'),
       zorv_error_wrong_format},
      {"BSD: map smaller than its two sizes", "!<arch>\n" + header("__.SYMDEF", "4") + le32(0),
       zorv_error_malformed_archive},
      {"BSD: name offset past the strings",
       "!<arch>\n" + header("__.SYMDEF", "20") + le32(8) + le32(4) + le32(8) + le32(4) + "abc\n",
       zorv_error_malformed_archive},
      {"BSD: map larger than the file", "!<arch>\n" + header("__.SYMDEF", "4000") + le32(0),
       zorv_error_file_truncated},
      {"System V: positions beyond the map", "!<arch>\n" + header("/", "8") + be32(3) + be32(100),
       zorv_error_malformed_archive},
      {"System V: map larger than the file", "!<arch>\n" + header("/", "400") + be32(0),
       zorv_error_malformed_archive},
      {"64-bit: count of 2^60",
       "!<arch>\n" + header("/SYM64/", "16") + be64(uint64_t(1) << 60) + be64(0),
       zorv_error_malformed_archive},
      {"64-bit: positions beyond the map",
       "!<arch>\n" + header("/SYM64/", "16") + be64(2) + be64(8), zorv_error_malformed_archive},
      {"64-bit: position not a file offset",
       "!<arch>\n" + header("/SYM64/", "18") + be64(1) + be64(~uint64_t(0)) + std::string("f\0", 2),
       zorv_error_malformed_archive},
      {"map header without its end magic", "!<arch>\n" + header("/", "4", "x\n") + be32(0),
       zorv_error_malformed_archive},
      {"map header with no size", "!<arch>\n" + header("/", "") + be32(0),
       zorv_error_malformed_archive},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    prepared p(r.bytes);
    zorv_clear_error();
    EXPECT_FALSE(_zorv_archive_read_map(p.zfile));
    EXPECT_EQ(zorv_get_error(), r.error);
    EXPECT_EQ(p.data()->map_entries, nullptr);
  }
}

// The BSD map is read in the header byte order of the archive's target,
// under both of its names, and its strings always end.
TEST(ArchiveRead, BsdMapInBothByteOrders) {
  struct row {
    const char *target;
    bool little;
    bool long_name; // "#1/20" followed by "__.SYMDEF SORTED"
  } rows[] = {
      {"elf64-little", true, false}, {"elf64-big", false, false}, {"elf32-big", false, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.target);
    // The last name has no NUL: the map ends right after it.
    std::string map = bsd_map_data({{"alpha", 0x1234}, {"be", 0x5678}}, r.little, false);
    std::string bytes = "!<arch>\n";
    if (r.long_name)
      bytes += header("#1/20", std::to_string(map.size() + 20)) +
               std::string("__.SYMDEF SORTED\0\0\0\0", 20) + map;
    else
      bytes += header("__.SYMDEF", std::to_string(map.size())) + map;
    prepared p(bytes, r.target);
    ASSERT_TRUE(_zorv_archive_read_map(p.zfile)) << zorv_error_message(zorv_get_error());
    EXPECT_TRUE(p.zfile->has_map);
    ASSERT_EQ(p.data()->map_entry_count, 2u);
    EXPECT_STREQ(p.data()->map_entries[0].name, "alpha");
    EXPECT_EQ(p.data()->map_entries[0].position, 0x1234);
    EXPECT_STREQ(p.data()->map_entries[1].name, "be");
    EXPECT_EQ(p.data()->map_entries[1].position, 0x5678);
    EXPECT_EQ(p.data()->first_member_position, file_ptr(bytes.size() + bytes.size() % 2));
  }
}

TEST(ArchiveRead, SystemVMapNamesAndPositions) {
  // Three positions, but the strings hold only two names and the last one
  // lacks its NUL: the third entry gets the empty name at the end.
  std::string map = sysv_map_data({{"ab", 0x10}, {"cd", 0x20}, {"", 0x30}}, false);
  map.pop_back(); // the empty third name is not there at all
  prepared p("!<arch>\n" + header("/", std::to_string(map.size())) + map);
  ASSERT_TRUE(_zorv_archive_read_map(p.zfile));
  ASSERT_EQ(p.data()->map_entry_count, 3u);
  EXPECT_STREQ(p.data()->map_entries[0].name, "ab");
  EXPECT_STREQ(p.data()->map_entries[1].name, "cd");
  EXPECT_STREQ(p.data()->map_entries[2].name, "");
  EXPECT_EQ(p.data()->map_entries[2].position, 0x30);
}

TEST(ArchiveRead, SecondMapMemberIsSkipped) {
  raw_archive ar;
  std::string map = sysv_map_data({{"f", 0}});
  ar.add("/", map);
  ar.add("/", "second map"); // as PE archives have
  size_t first = ar.add("m.o/", "member");
  prepared p(ar.bytes);
  ASSERT_TRUE(_zorv_archive_read_map(p.zfile));
  EXPECT_EQ(p.data()->first_member_position, file_ptr(first));
}

TEST(ArchiveRead, ExtendedNamesTable) {
  // The System V style ends entries with "/\n", the other with "\n"; a '\\'
  // stands for '/'.
  std::string table = "long_name_number_one.o/\ndir\\long_name_two.o\n";
  raw_archive ar;
  ar.add("//", table);
  size_t one = ar.add("/0", "one");
  size_t two = ar.add("/24", "two");
  ar.add("/999", "bad index");
  temp_dir dir;
  open_archive a(dir.write("names.a", ar.bytes), "elf64-little");
  ASSERT_NE(a.zfile, nullptr);
  EXPECT_EQ(zorv_archive_data_of(a.zfile)->extended_names_size, table.size());
  zorv *m1 = _zorv_archive_member_at_filepos(a.zfile, file_ptr(one), nullptr);
  zorv *m2 = _zorv_archive_member_at_filepos(a.zfile, file_ptr(two), nullptr);
  ASSERT_NE(m1, nullptr);
  ASSERT_NE(m2, nullptr);
  EXPECT_STREQ(m1->filename, "long_name_number_one.o");
  EXPECT_STREQ(m2->filename, "dir/long_name_two.o");
  EXPECT_EQ(member_bytes(m2), "two");
  // An index at or past the end of the table.
  EXPECT_EQ(zorv_open_next_member(a.zfile, m2), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_malformed_archive);
}

TEST(ArchiveRead, ExtendedNamesTableLargerThanTheFile) {
  prepared p("!<arch>\n" + header("//", "1000") + "x/\n");
  EXPECT_FALSE(_zorv_archive_read_extended_names(p.zfile));
  EXPECT_EQ(zorv_get_error(), zorv_error_malformed_archive);
}

// The walk stops at the first member it cannot read, with the reason.
TEST(ArchiveRead, WalkStopsAtBrokenMembers) {
  struct row {
    const char *what;
    std::string tail; // after a first good member "a.o"
    zorv_error_type error;
  } rows[] = {
      {"header without its end magic", header("b.o/", "2", "`x") + "bb",
       zorv_error_malformed_archive},
      {"size field without digits", header("b.o/", "xx") + "bb", zorv_error_malformed_archive},
      {"BSD 4.4 name longer than the member", header("#1/40", "10") + "0123456789",
       zorv_error_malformed_archive},
      {"data past the end of the file", header("b.o/", "5000") + "bb", zorv_error_file_truncated},
      {"extended name without a table", header("/0", "2") + "bb", zorv_error_none},
      {"cut-off header", "b.o/    12", zorv_error_no_more_members},
  };
  temp_dir dir;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    raw_archive ar;
    ar.add("a.o/", "aa");
    ar.bytes += r.tail;
    open_archive a(dir.write("w.a", ar.bytes), "elf64-little");
    ASSERT_NE(a.zfile, nullptr);
    zorv *first = zorv_open_next_member(a.zfile, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(member_name(first), "a.o");
    zorv_clear_error();
    zorv *second = zorv_open_next_member(a.zfile, first);
    if (r.error == zorv_error_none) {
      // Without a table "/0" is an ordinary (empty) name.
      ASSERT_NE(second, nullptr);
      EXPECT_EQ(member_name(second), "");
    } else {
      EXPECT_EQ(second, nullptr);
      EXPECT_EQ(zorv_get_error(), r.error);
    }
  }
}

TEST(ArchiveRead, Bsd44NamesAndPadding) {
  raw_archive ar;
  // Name of 5 bytes and data of 4: 9 bytes, so a pad byte follows.
  ar.add_raw(header("#1/5", "9"), std::string("n.o\0\0data", 9));
  ar.add("next.o/", "next");
  temp_dir dir;
  open_archive a(dir.write("bsd44.a", ar.bytes), "elf64-little");
  ASSERT_NE(a.zfile, nullptr);
  zorv *first = zorv_open_next_member(a.zfile, nullptr);
  ASSERT_NE(first, nullptr);
  auto *data = static_cast<zorv_member_data *>(first->member_data);
  EXPECT_STREQ(first->filename, "n.o");
  EXPECT_EQ(data->data_size, 4u);
  EXPECT_EQ(data->extra_size, 5u);
  EXPECT_EQ(member_bytes(first), "data");
  zorv *second = zorv_open_next_member(a.zfile, first);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->filename, "next.o");
  EXPECT_EQ(member_bytes(second), "next");
}

TEST(ArchiveRead, ShortNameRules) {
  struct row {
    std::string field;
    const char *name;
  } rows[] = {
      {"plain.o/", "plain.o"},                 // System V: ends at '/'
      {"with space.o", "with"},                // BSD: ends at a space
      {"sp ace.o/", "sp ace.o"},               // '/' wins over spaces
      {std::string("nul\0x.o/", 8), "nul"},    // a NUL first
      {"fifteen_chars_x/", "fifteen_chars_x"}, // fills the name
      {"sixteen_chars_xy", "sixteen_chars_x"}, // only 15 count
  };
  temp_dir dir;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    raw_archive ar;
    ar.add(r.field, "d");
    open_archive a(dir.write("n.a", ar.bytes), "elf64-little");
    ASSERT_NE(a.zfile, nullptr);
    zorv *m = zorv_open_next_member(a.zfile, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->filename, r.name);
  }
}

// ---------------------------------------------------------------------------
// Members

TEST(ArchiveRead, MemberCacheGivesTheSameDescriptor) {
  raw_archive ar;
  size_t first = ar.add("a.o/", "aa");
  temp_dir dir;
  std::string path = dir.write("c.a", ar.bytes);
  open_archive a(path, "elf64-little");
  ASSERT_NE(a.zfile, nullptr);

  zorv *m = _zorv_archive_member_at_filepos(a.zfile, file_ptr(first), nullptr);
  ASSERT_NE(m, nullptr);
  a.zfile->no_export = 1;
  EXPECT_EQ(_zorv_archive_member_at_filepos(a.zfile, file_ptr(first), nullptr), m);
  EXPECT_TRUE(m->no_export); // taken from the archive on every fetch
  EXPECT_EQ(_zorv_archive_cache_lookup(a.zfile, file_ptr(first)), m);
  EXPECT_EQ(hashtab_size(zorv_archive_data_of(a.zfile)->member_cache), 31u);

  // Closing the member takes it out of the cache.
  zorv_close(m);
  EXPECT_EQ(_zorv_archive_cache_lookup(a.zfile, file_ptr(first)), nullptr);

  // Without the cache every fetch makes a new descriptor.
  a.zfile->no_member_cache = 1;
  zorv *x = _zorv_archive_member_at_filepos(a.zfile, file_ptr(first), nullptr);
  zorv *y = _zorv_archive_member_at_filepos(a.zfile, file_ptr(first), nullptr);
  ASSERT_NE(x, nullptr);
  EXPECT_NE(x, y);
  EXPECT_EQ(_zorv_archive_cache_lookup(a.zfile, file_ptr(first)), nullptr);
  zorv_close(x);
  zorv_close(y);
}

TEST(ArchiveRead, MembersTakeTheArchivesSettings) {
  raw_archive ar;
  size_t first =
      ar.add_raw(header("m.o/", "5", "`\n", "100640", "1234567890", "1000", "100"), "hello");
  temp_dir dir;
  open_archive a(dir.write("s.a", ar.bytes), "elf64-little");
  ASSERT_NE(a.zfile, nullptr);
  a.zfile->flags |= FILE_COMPRESS | FILE_COMPRESS_GABI;
  a.zfile->link_input = 1;
  zorv *m = _zorv_archive_member_at_filepos(a.zfile, file_ptr(first), nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->flags & (FILE_COMPRESS | FILE_DECOMPRESS | FILE_COMPRESS_GABI),
            FILE_COMPRESS | FILE_COMPRESS_GABI);
  EXPECT_TRUE(m->link_input);
  EXPECT_EQ(m->my_archive, a.zfile);
  EXPECT_EQ(m->origin, first + 60);
  EXPECT_EQ(m->proxy_origin, first + 60);

  struct stat st;
  ASSERT_EQ(zorv_get_file_size(m), 5u);
  ASSERT_EQ(m->target->stat_member(m, &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567890);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 100u);
  EXPECT_EQ(st.st_mode, 0100640u);
  EXPECT_EQ(st.st_size, 5);

  // A field that is no number; a descriptor that is no member.
  memcpy(static_cast<zorv_member_data *>(m->member_data)->header + 40, "9x      ", 8);
  EXPECT_EQ(m->target->stat_member(m, &st), -1);
  zorv_clear_error();
  EXPECT_EQ(a.zfile->target->stat_member(a.zfile, &st), -1);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
}

TEST(ArchiveRead, MapIndexAndSymbolIteration) {
  raw_archive ar;
  std::string map = sysv_map_data({{"one", 0}, {"two", 0}});
  ar.add("/", map);
  size_t member = ar.add("m.o/", "mm");
  // Point both entries at the member now that its position is known.
  for (int i = 0; i < 2; ++i)
    ar.bytes.replace(8 + 60 + 4 + 4 * i, 4, be32(uint32_t(member)));
  temp_dir dir;
  open_archive a(dir.write("i.a", ar.bytes), "elf64-little");
  ASSERT_NE(a.zfile, nullptr);

  zorv_archive_symbol *entry = nullptr;
  EXPECT_EQ(zorv_archive_next_symbol(a.zfile, ZORV_NO_MORE_SYMBOLS, &entry), 0u);
  EXPECT_STREQ(entry->name, "one");
  EXPECT_EQ(zorv_archive_next_symbol(a.zfile, 0, &entry), 1u);
  EXPECT_STREQ(entry->name, "two");
  EXPECT_EQ(zorv_archive_next_symbol(a.zfile, 1, &entry), ZORV_NO_MORE_SYMBOLS);

  zorv *m = _zorv_archive_member_at_index(a.zfile, 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(_zorv_archive_member_at_index(a.zfile, 0), m);
  zorv_clear_error();
  EXPECT_EQ(_zorv_archive_member_at_index(a.zfile, 2), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);

  a.zfile->has_map = 0;
  EXPECT_EQ(zorv_archive_next_symbol(a.zfile, ZORV_NO_MORE_SYMBOLS, &entry), ZORV_NO_MORE_SYMBOLS);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
}

TEST(ArchiveRead, WalkingNeedsAnArchiveOpenForReading) {
  temp_dir dir;
  zorv *zfile = zorv_openr(dir.write("o", "not an archive").c_str(), "elf64-little");
  zorv_clear_error();
  EXPECT_EQ(zorv_open_next_member(zfile, nullptr), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
  zorv_close(zfile);

  // A member whose size would carry the next position around.
  open_archive a(dir.write("e.a", "!<arch>\n"), "elf64-little");
  ASSERT_NE(a.zfile, nullptr);
  zorv *fake = _zorv_archive_new_member(a.zfile);
  auto *data = static_cast<zorv_member_data *>(zorv_zmalloc(sizeof(zorv_member_data)));
  data->data_size = ~zorv_size_type(0) - 10;
  fake->member_data = data;
  fake->proxy_origin = 100;
  EXPECT_EQ(zorv_open_next_member(a.zfile, fake), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_malformed_archive);
  zorv_close(fake);
}

TEST(ArchiveRead, ReadHelpersCheckTheFileSize) {
  temp_dir dir;
  zorv *zfile = zorv_openr(dir.write("f", "0123456789").c_str(), "elf64-little");
  zorv_clear_error();
  EXPECT_EQ(_zorv_malloc_and_read(zfile, 20, 20), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
  EXPECT_EQ(_zorv_archive_read_into_pool(zfile, 20, 11), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_file_truncated);
  zorv_seek(zfile, 4, SEEK_SET);
  auto *heap = static_cast<char *>(_zorv_malloc_and_read(zfile, 6, 6));
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(std::string(heap, 6), "456789");
  free(heap);
  // A short read gives nothing.
  zorv_seek(zfile, 8, SEEK_SET);
  EXPECT_EQ(_zorv_archive_read_into_pool(zfile, 4, 4), nullptr);
  zorv_close(zfile);
}

// ---------------------------------------------------------------------------
// Thin and nested archives

std::vector<std::string> printed_errors;
void record_error_printf(const char *format, ...) {
  printed_errors.emplace_back(format);
}

TEST(ArchiveRead, ThinMemberThatCannotBeOpened) {
  temp_dir dir;
  raw_archive ar("!<thin>\n");
  size_t first = ar.add_raw(header("gone.o/", "10"), "", false);
  std::string path = dir.write("t.a", ar.bytes);
  open_archive a(path, "elf64-little");
  ASSERT_NE(a.zfile, nullptr);

  zorv_clear_error();
  EXPECT_EQ(_zorv_archive_member_at_filepos(a.zfile, file_ptr(first), nullptr), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_system_call);

  // Under a link the front end is told, and stops the run.
  zorv_link_callbacks callbacks{};
  callbacks.error_printf = record_error_printf;
  zorv_link_info info{};
  info.callbacks = &callbacks;
  printed_errors.clear();
  EXPECT_EQ(_zorv_archive_member_at_filepos(a.zfile, file_ptr(first), &info), nullptr);
  ASSERT_EQ(printed_errors.size(), 1u);
  EXPECT_EQ(printed_errors[0], "%F%P: %pB(%s): error opening thin archive member: %E\n");
}

// A thin archive naming members of a normal archive, "/offset:position".
TEST(ArchiveRead, NestedArchiveMembers) {
  objects o;
  std::string lib = o.ar("lib.a", "rcs lib.a a.o text.txt");
  // Where llvm-ar put the two members' headers.
  open_archive normal(lib);
  ASSERT_NE(normal.zfile, nullptr);
  zorv *n1 = zorv_open_next_member(normal.zfile, nullptr);
  zorv *n2 = zorv_open_next_member(normal.zfile, n1);
  ASSERT_NE(n2, nullptr);
  uint64_t pos1 = n1->origin - 60, pos2 = n2->origin - 60;

  raw_archive thin("!<thin>\n");
  thin.add("//", "lib.a/\nsub/a.o/\n");
  size_t h1 = thin.add_raw(header("/0:" + std::to_string(pos1), "0"), "", false);
  thin.add_raw(header("/7", "0"), "", false);
  thin.add_raw(header("/0:" + std::to_string(pos2), "0"), "", false);
  std::string path = o.dir.write("nest.a", thin.bytes);

  open_archive a(path, "elf64-little");
  ASSERT_NE(a.zfile, nullptr);
  std::vector<std::string> names, contents;
  for (zorv *m = zorv_open_next_member(a.zfile, nullptr); m != nullptr;
       m = zorv_open_next_member(a.zfile, m)) {
    names.push_back(m->filename);
    contents.push_back(member_bytes(m));
  }
  EXPECT_EQ(zorv_get_error(), zorv_error_no_more_members);
  EXPECT_EQ(names, (std::vector<std::string>{"a.o", o.dir.path("sub/a.o"), "text.txt"}));
  EXPECT_EQ(contents,
            (std::vector<std::string>{read_file(o.a), read_file(o.sub_a), read_file(o.text)}));
  // One nested archive serves both of its members.
  ASSERT_NE(a.zfile->nested_archives, nullptr);
  EXPECT_EQ(a.zfile->nested_archives->archive_next, nullptr);
  EXPECT_STREQ(a.zfile->nested_archives->filename, o.dir.path("lib.a").c_str());

  zorv *m = _zorv_archive_member_at_filepos(a.zfile, file_ptr(h1), nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->my_archive, a.zfile->nested_archives);
  EXPECT_EQ(m->proxy_origin, h1 + 60);
}

TEST(ArchiveRead, NestedArchivesThatNameThemselvesAreRefused) {
  temp_dir dir;
  // A thin archive whose one member is the first member of `other`, an
  // archive laid out like itself.
  auto thin_naming = [&](const std::string &file, const std::string &other) {
    raw_archive ar("!<thin>\n");
    std::string table = other + "/\n";
    ar.add("//", table);
    size_t member = 8 + 60 + table.size() + table.size() % 2;
    ar.add_raw(header("/0:" + std::to_string(member), "0"), "", false);
    return dir.write(file, ar.bytes);
  };
  // A names itself; B and C name each other.
  std::string self = thin_naming("self.a", "self.a");
  thin_naming("b.a", "c.a");
  std::string b = dir.path("b.a");
  thin_naming("c.a", "b.a");
  for (const std::string &path : {self, b}) {
    SCOPED_TRACE(path);
    open_archive a(path, "elf64-little");
    ASSERT_NE(a.zfile, nullptr);
    zorv_clear_error();
    EXPECT_EQ(zorv_open_next_member(a.zfile, nullptr), nullptr);
    EXPECT_EQ(zorv_get_error(), zorv_error_malformed_archive);
  }
}

TEST(ArchiveRead, ThinArchiveWithABadNestedPosition) {
  struct row {
    const char *field;
  } rows[] = {{"/0:"}, {"/0:4"}, {"/0:x"}};
  temp_dir dir;
  for (const row &r : rows) {
    SCOPED_TRACE(r.field);
    raw_archive ar("!<thin>\n");
    ar.add("//", "lib.a/\n");
    ar.add_raw(header(r.field, "0"), "", false);
    open_archive a(dir.write("bad.a", ar.bytes), "elf64-little");
    ASSERT_NE(a.zfile, nullptr);
    EXPECT_EQ(zorv_open_next_member(a.zfile, nullptr), nullptr);
    EXPECT_EQ(zorv_get_error(), zorv_error_malformed_archive);
  }
}

// ELF, PE and plugin targets read archives; the others refuse them and
// their archive operations.
TEST(ArchiveRead, WhichTargetsReadArchives) {
  temp_dir dir;
  raw_archive ar;
  ar.add("m.o/", "data");
  std::string path = dir.write("t.a", ar.bytes);
  for (const zorv_target *const *t = _zorv_target_vector; *t != nullptr; ++t) {
    SCOPED_TRACE((*t)->name);
    bool reads =
        (*t)->flavour == zorv_target_elf_flavour || *t == &riscv64_pei_vec || *t == &plugin_vec;
    zorv *zfile = zorv_openr(path.c_str(), (*t)->name);
    ASSERT_NE(zfile, nullptr);
    if (reads) {
      ASSERT_TRUE(zorv_check_format(zfile, zorv_archive));
      EXPECT_EQ(zfile->target, *t);
      zorv *m = zorv_open_next_member(zfile, nullptr);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(member_bytes(m), "data");
    } else {
      // Recognition finds another target's reading; the target's own
      // operations refuse.
      zfile->format = zorv_archive;
      zorv_clear_error();
      EXPECT_EQ((*t)->open_next_member(zfile, nullptr), nullptr);
      EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
      zorv_clear_error();
      EXPECT_EQ((*t)->member_at_index(zfile, 0), nullptr);
      EXPECT_EQ(zorv_get_error(), zorv_error_invalid_operation);
      EXPECT_FALSE((*t)->write_member_header(zfile, zfile));
      char *table = reinterpret_cast<char *>(1);
      zorv_size_type size = 1;
      const char *name = "x";
      EXPECT_TRUE((*t)->build_extended_name_table(zfile, &table, &size, &name));
      EXPECT_EQ(table, nullptr);
      EXPECT_EQ(size, 0u);
      EXPECT_TRUE((*t)->write_archive_map(zfile, 0, nullptr, 0, 0));
      zfile->format = zorv_unknown;
    }
    zorv_close(zfile);
  }
}

// ---------------------------------------------------------------------------
// Recognition with the members' format

// An archive with a map whose first member is "B"'s object: to "A" that is
// only a weak match, and "B" takes the archive.
TEST(ArchiveRead, FirstMemberDecidesTheTarget) {
  fake_format a, b;
  make_fake_format(a, "fake-a", "AAAA");
  make_fake_format(b, "fake-b", "BBBB");
  fake_target_scope scope({&a, &b});

  raw_archive ar;
  ar.add("/", sysv_map_data({{"sym", 0}}));
  size_t member = ar.add("b.o/", "BBBB object");
  ar.bytes.replace(8 + 60 + 4, 4, be32(uint32_t(member)));
  temp_dir dir;
  std::string path = dir.write("b.a", ar.bytes);

  zorv *zfile = zorv_openr(path.c_str(), nullptr);
  ASSERT_NE(zfile, nullptr);
  ASSERT_TRUE(zorv_check_format(zfile, zorv_archive));
  EXPECT_EQ(zfile->target, &b.target);
  zorv_close(zfile);

  // Asked directly, "A" accepts the archive but says whose members it has.
  zfile = zorv_openr(path.c_str(), nullptr);
  zfile->target = &a.target;
  zfile->format = zorv_archive;
  zorv_clear_error();
  EXPECT_NE(_zorv_archive_check_format(zfile), nullptr);
  EXPECT_EQ(zorv_get_error(), zorv_error_wrong_object_format);
  EXPECT_EQ(zorv_archive_data_of(zfile)->member_cache, nullptr); // the check caches nothing
  zfile->format = zorv_unknown;
  zorv_close(zfile);
}

// ---------------------------------------------------------------------------
// Close

int tables_freed = 0;
void record_table_free(zorv *output) {
  ++tables_freed;
  output->link.hash = nullptr;
  output->link_output = 0;
}

TEST(ArchiveRead, CloseReleasesTheLinkHashTable) {
  temp_dir dir;
  zorv *output = zorv_openw(dir.path("out").c_str(), "elf64-little");
  ASSERT_NE(output, nullptr);
  zorv_link_hash_table table{};
  table.hash_table_free = record_table_free;
  output->link.hash = &table;
  output->link_output = 1;
  tables_freed = 0;
  zorv_close_all_done(output);
  EXPECT_EQ(tables_freed, 1);
}

TEST(ArchiveRead, CloseClosesCachedMembersAndNestedArchives) {
  objects o;
  o.ar("lib.a", "rcs lib.a a.o text.txt");
  open_archive normal(o.dir.path("lib.a"));
  zorv *n1 = zorv_open_next_member(normal.zfile, nullptr);
  ASSERT_NE(n1, nullptr);
  raw_archive thin("!<thin>\n");
  thin.add("//", "lib.a/\n");
  thin.add_raw(header("/0:" + std::to_string(n1->origin - 60), "0"), "", false);
  thin.add_raw(header("odd.txt/", "1"), "", false);

  // Everything the walk opened goes with the archive; the sanitizer build
  // would report anything left.
  zorv *zfile = zorv_openr(o.dir.write("t.a", thin.bytes).c_str(), "elf64-little");
  ASSERT_TRUE(zorv_check_format(zfile, zorv_archive));
  zorv *m1 = zorv_open_next_member(zfile, nullptr);
  zorv *m2 = zorv_open_next_member(zfile, m1);
  ASSERT_NE(m2, nullptr);
  EXPECT_EQ(member_bytes(m2), "x");
  EXPECT_TRUE(zorv_close(zfile));
}

} // namespace
