// Archives written and read back, their layout, and opening CTF from files:
// raw dictionaries of either byte order, archives and object files.
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "objfile/core/opncls.h"
#include "tests/unit/ctf/ctf_test_util.h"

namespace {

// The process id keeps runs that share a temporary directory apart, and the tag keeps files of one
// process apart. Two files alive at the same time therefore need different tags.
std::string temp_path(const char *tag) {
  return testing::TempDir() + "ctf_" + tag + "_" + std::to_string(getpid());
}

// A file that cannot be opened gives the same empty vector as an empty file, so callers that index
// into the result rely on the file having been written first.
std::vector<unsigned char> read_file(const std::string &path) {
  std::vector<unsigned char> out;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  // An int, because fgetc returns either a byte from 0 to 255 or EOF. Held in a char, the byte
  // 0xff could be taken for EOF and end the read early.
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back(static_cast<unsigned char>(c));
  fclose(f);
  return out;
}

// Reads eight bytes in the host's byte order. The copy makes an unaligned offset harmless, but
// nothing checks the bounds: at + 8 must not exceed v.size().
uint64_t word(const std::vector<unsigned char> &v, size_t at) {
  uint64_t x;
  memcpy(&x, v.data() + at, 8);
  return x;
}

// The integer is the first type added and so gets number 1. Tests use that literal 1 as the type
// of symbols, as a pointer target and as the expected result of lookups.
ctf_dict_ptr dict_with_int(const char *name) {
  int err = 0;
  ctf_dict_ptr fp(ctf_dict_create(&err));
  ctf_encoding_t en{CTF_INT_SIGNED, 0, 32};
  ctf_add_integer(fp.get(), CTF_ADD_ROOT, name, &en);
  return fp;
}

TEST(CtfArchive, LayoutOfOneMember) {
  ctf_dict_ptr fp = dict_with_int("int");
  size_t image_size;
  // Only the size of this image is wanted. It is written with the same threshold as the archive
  // below, so the member inside the archive has the same length.
  unsigned char *img = ctf_write_mem(fp.get(), &image_size, size_t(-1));
  free(img);
  std::string path = temp_path("one");
  ctf_dict *dicts[] = {fp.get()};
  const char *names[] = {".ctf"};
  ASSERT_EQ(ctf_arc_write(path.c_str(), dicts, 1, names, size_t(-1)), 0);
  std::vector<unsigned char> arc = read_file(path);
  unlink(path.c_str());
  // The header is five 8-byte words at 0, 8, 16, 24 and 32: magic, data model, member count, name
  // table offset and data offset. The member table starts right after it at 40, with 16 bytes for
  // an entry.
  EXPECT_EQ(word(arc, 0), CTFA_MAGIC);
  EXPECT_EQ(word(arc, 8), uint64_t(CTF_MODEL_LP64));
  EXPECT_EQ(word(arc, 16), 1u);
  EXPECT_EQ(word(arc, 32), 56u); // data offset: 40 + 16
  EXPECT_EQ(word(arc, 40), 0u);  // name offset
  EXPECT_EQ(word(arc, 48), 0u);  // member offset from the data offset
  // The length word in front of a member counts its own 8 bytes as well as the image.
  EXPECT_EQ(word(arc, 56), image_size + 8);
  // The name table starts at the first multiple of 8 at or after the member's end. With an image
  // of 101 bytes the member ends at 56 + 8 + 101 = 165, and (165 + 7) / 8 * 8 gives 168.
  uint64_t names_at = (56 + 8 + image_size + 7) / 8 * 8;
  EXPECT_EQ(word(arc, 24), names_at);
  // The five bytes are ".ctf" and its terminating null; the archive ends there, with no padding.
  ASSERT_EQ(arc.size(), names_at + 5);
  EXPECT_EQ(memcmp(arc.data() + names_at, ".ctf", 5), 0);
}

TEST(CtfArchive, MembersAreSortedAndOpenByName) {
  ctf_dict_ptr parent = dict_with_int("int");
  ctf_dict_ptr b = dict_with_int("b_int");
  int err = 0;
  ctf_dict_ptr a(ctf_dict_create(&err));
  ASSERT_EQ(ctf_parent_attach(a.get(), parent.get()), 0);
  // The parent's name has to equal the name under which the parent is archived below, since
  // opening "a" from the archive finds its parent by it.
  ASSERT_EQ(ctf_parent_name_set(a.get(), ".ctf"), 0);
  // Type 1 is the parent's "int": the child has no types yet, so the pointer's target crosses from
  // child to parent, and its name can only be printed later if the parent was found.
  ctf_id_t ptr = ctf_add_pointer(a.get(), CTF_ADD_ROOT, 1);
  ASSERT_NE(ptr, CTF_ERR);
  std::string path = temp_path("three");
  ctf_dict *dicts[] = {parent.get(), b.get(), a.get()};
  const char *names[] = {".ctf", "b", "a"};
  ASSERT_EQ(ctf_arc_write(path.c_str(), dicts, 3, names, 0), 0);
  std::vector<unsigned char> bytes = read_file(path);
  // On disk in the order written; the table sorted by name.
  uint64_t nametab = word(bytes, 24);
  // Entry i begins at 40 + 16 * i with the name's offset, counted from the start of the name
  // table; the member's offset follows 8 bytes later.
  auto entry_name = [&](int i) {
    return std::string(reinterpret_cast<const char *>(bytes.data() + nametab + word(bytes, 40 + 16 * i)));
  };
  EXPECT_EQ(entry_name(0), ".ctf");
  EXPECT_EQ(entry_name(1), "a");
  EXPECT_EQ(entry_name(2), "b");
  // Entry 2 is "b" and entry 1 is "a". "b" was written before "a", so its data lies lower although
  // its table entry comes later.
  EXPECT_LT(word(bytes, 40 + 16 * 2 + 8), word(bytes, 40 + 16 * 1 + 8));

  ctf_arc_ptr arc(ctf_open(path.c_str(), &err));
  unlink(path.c_str());
  ASSERT_NE(arc, nullptr) << ctf_errmsg(err);
  EXPECT_EQ(ctf_archive_count(arc.get()), 3u);
  ctf_dict_ptr child(ctf_dict_open(arc.get(), "a", &err));
  ASSERT_NE(child, nullptr) << ctf_errmsg(err);
  ASSERT_NE(ctf_parent_of(child.get()), nullptr); // the ".ctf" member
  char buf[32];
  EXPECT_STREQ(ctf_type_name(child.get(), ptr, buf, sizeof(buf)), "int *");
  EXPECT_EQ(ctf_dict_open(arc.get(), "zz", &err), nullptr);
  EXPECT_EQ(err, ECTF_ARNNAME);

  std::vector<std::string> seen;
  ctf_next_t *it = nullptr;
  const char *name;
  // The flag 1 leaves out the parent member ".ctf", so the walk yields "a" and "b" in table order.
  // The dictionaries it returns belong to the caller, who closes them.
  while (ctf_dict *fp = ctf_archive_next(arc.get(), &it, &name, 1, &err)) {
    seen.emplace_back(name);
    ctf_dict_close(fp);
  }
  // A null return ends the loop both at the end and on failure; the error code alone tells the two
  // apart.
  EXPECT_EQ(err, ECTF_NEXT_END);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// A bare dictionary opened through the archive interface acts as an archive with one member, which
// answers to a null name or ".ctf" and to no other name tried here.
TEST(CtfArchive, SingleDictionaryHandle) {
  ctf_dict_ptr fp = dict_with_int("int");
  size_t size;
  unsigned char *img = ctf_write_mem(fp.get(), &size, size_t(-1));
  ctf_sect_t sect{".ctf", img, size, 1};
  int err = 0;
  ctf_arc_ptr arc(ctf_arc_bufopen(&sect, nullptr, nullptr, &err));
  ASSERT_NE(arc, nullptr);
  EXPECT_EQ(ctf_archive_count(arc.get()), 1u);
  EXPECT_EQ(ctf_dict_open(arc.get(), "x", &err), nullptr);
  EXPECT_EQ(err, ECTF_ARNNAME);
  ctf_dict_ptr d1(ctf_dict_open(arc.get(), nullptr, &err));
  ctf_dict_ptr d2(ctf_dict_open(arc.get(), ".ctf", &err));
  EXPECT_NE(d1, nullptr);
  // Both opens give the same object, yet each pointer holds its own reference and is released
  // separately below.
  EXPECT_EQ(d1.get(), d2.get());
  EXPECT_EQ(ctf_dict_archive(d1.get()), arc.get());
  // Raw iteration hands out the stored bytes of archive members, and a handle around a bare
  // dictionary has no archive to take them from.
  EXPECT_EQ(ctf_archive_raw_iter(arc.get(), nullptr, nullptr), -EINVAL);
  // Dictionaries go first, then the handle, and the image last, so that the buffer outlives
  // everything opened over it.
  d1.reset();
  d2.reset();
  arc.reset();
  free(img);

  // Exactly the magic, and nothing after it: a dictionary, not an archive.
  uint64_t magic = CTFA_MAGIC;
  ctf_sect_t eight{".ctf", &magic, 8, 1};
  EXPECT_EQ(ctf_arc_bufopen(&eight, nullptr, nullptr, &err), nullptr);
  EXPECT_EQ(err, ECTF_NOCTFBUF);
  // Failed opens have no dictionary to hold their messages, so the list is drained through null.
  // Left there, the messages would show up in a later test's drain.
  drain(nullptr);
}

// One intact archive serves as the pattern: every case copies it, damages a single field and
// checks how far opening gets. Damage to the count, the name table's place or the total size is
// caught when the handle opens; a bad entry or member length is caught when members are opened.
TEST(CtfArchive, CorruptArchivesAreRefused) {
  ctf_dict_ptr parent = dict_with_int("int");
  int err = 0;
  ctf_dict_ptr child(ctf_dict_create(&err));
  ctf_parent_name_set(child.get(), "kid"); // names itself as its parent
  // No parent is attached, so the flag that marks a child is set by hand; the parent name alone is
  // there to be followed when the member is opened.
  child->ctf_flags |= LCTF_CHILD;
  std::string path = temp_path("corrupt");
  ctf_dict *dicts[] = {parent.get(), child.get()};
  const char *names[] = {".ctf", "kid"};
  ASSERT_EQ(ctf_arc_write(path.c_str(), dicts, 2, names, size_t(-1)), 0);
  std::vector<unsigned char> good = read_file(path);
  unlink(path.c_str());

  {
    ctf_sect_t sect{".ctf", good.data(), good.size(), 1};
    ctf_arc_ptr arc(ctf_arc_bufopen(&sect, nullptr, nullptr, &err));
    ASSERT_NE(arc, nullptr);
    // Looking for the parent leads back to the very member being opened. The open has to finish
    // without following that loop, and leaves the parent unset.
    ctf_dict_ptr kid(ctf_dict_open(arc.get(), "kid", &err));
    ASSERT_NE(kid, nullptr) << ctf_errmsg(err);
    EXPECT_EQ(ctf_parent_of(kid.get()), nullptr);
  }

  using mutator = void (*)(std::vector<unsigned char> &);
  // The offsets written by the mutators follow from two members: words 16 and 24 are the count and
  // the name table, 40 and 48 the first entry's name and member offsets. The table takes 2 * 16
  // bytes, so the data starts at 40 + 32 = 72 with the first member's length.
  struct corruption {
    const char *what;
    mutator mutate;
    bool opens; // the handle opens, but members do not
  } cases[] = {
      {"huge count", [](auto &v) { uint64_t n = 1ull << 60; memcpy(v.data() + 16, &n, 8); }, false},
      {"name table past the end", [](auto &v) { uint64_t n = v.size() + 1; memcpy(v.data() + 24, &n, 8); }, false},
      {"member offset past the end", [](auto &v) { uint64_t n = v.size(); memcpy(v.data() + 48, &n, 8); }, true},
      {"member length past the end", [](auto &v) { uint64_t n = 1ull << 40; memcpy(v.data() + 72, &n, 8); }, true},
      {"member length below 8", [](auto &v) { uint64_t n = 4; memcpy(v.data() + 72, &n, 8); }, true},
      {"name offset past the end", [](auto &v) { uint64_t n = 1ull << 40; memcpy(v.data() + 40, &n, 8); }, true},
      {"truncated", [](auto &v) { v.resize(30); }, false},
  };
  for (const corruption &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps one corruption from hiding the next.
    std::vector<unsigned char> bad = good;
    c.mutate(bad);
    ctf_sect_t sect{".ctf", bad.data(), bad.size(), 1};
    ctf_arc_ptr arc(ctf_arc_bufopen(&sect, nullptr, nullptr, &err));
    if (!c.opens) {
      EXPECT_EQ(arc, nullptr);
      continue;
    }
    ASSERT_NE(arc, nullptr);
    ctf_next_t *it = nullptr;
    int opened = 0;
    while (ctf_dict *fp = ctf_archive_next(arc.get(), &it, nullptr, 0, &err)) {
      opened++;
      ctf_dict_close(fp);
    }
    // The walk must stop because of an error and not by reaching the end, and at most one of the
    // two members may have opened before that.
    EXPECT_NE(err, ECTF_NEXT_END);
    EXPECT_LT(opened, 2);
  }
  drain(nullptr);
}

TEST(CtfOpenFile, RawDictionariesOfEitherByteOrderAndArchives) {
  ctf_dict_ptr fp = dict_with_int("int");
  for (bool foreign : {false, true}) {
    if (foreign) setenv("VIVAVE_WRITE_FOREIGN_ENDIAN", "1", 1);
    size_t size;
    unsigned char *img = ctf_write_mem(fp.get(), &size, size_t(-1));
    // Cleared straight after the write, in both rounds, so that neither the read below nor another
    // test runs with the setting.
    unsetenv("VIVAVE_WRITE_FOREIGN_ENDIAN");
    std::string path = temp_path(foreign ? "be" : "le");
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(img, 1, size, f);
    fclose(f);
    free(img);
    int err = 0;
    int fd = open(path.c_str(), O_RDONLY);
    // The descriptor stays the caller's, which is why it is closed here whether or not the open
    // succeeded.
    ctf_arc_ptr arc(ctf_fdopen(fd, path.c_str(), nullptr, &err));
    close(fd);
    unlink(path.c_str()); // the mapping outlives the name and the descriptor
    ASSERT_NE(arc, nullptr) << ctf_errmsg(err);
    ctf_dict_ptr d(ctf_dict_open(arc.get(), nullptr, &err));
    ASSERT_NE(d, nullptr);
    // The same type number and name in both rounds show that a foreign image was converted to the
    // host's order on opening.
    EXPECT_EQ(ctf_lookup_by_name(d.get(), "int"), 1u);
  }

  // An empty file, and one that is no object file either.
  std::string path = temp_path("empty");
  FILE *f = fopen(path.c_str(), "wb");
  fclose(f);
  int err = 0;
  EXPECT_EQ(ctf_open(path.c_str(), &err), nullptr);
  // The file exists and opens, so the failure is one of format. After the unlink below the
  // system's own error, ENOENT, comes back instead.
  EXPECT_EQ(err, ECTF_FMT);
  f = fopen(path.c_str(), "wb");
  fputs("neither CTF nor an object file", f);
  fclose(f);
  EXPECT_EQ(ctf_open(path.c_str(), &err), nullptr);
  EXPECT_EQ(err, ECTF_FMT);
  unlink(path.c_str());
  EXPECT_EQ(ctf_open(path.c_str(), &err), nullptr);
  EXPECT_EQ(err, ENOENT);
  drain(nullptr);
}

TEST(CtfArchive, SymbolLookupAcrossMembers) {
  // Two members typing different symbols by name.
  ctf_dict_ptr one = dict_with_int("int");
  ASSERT_EQ(ctf_add_objt_sym(one.get(), "x", 1), 0);
  // "long" is type 1 here just as "int" is type 1 in the other member, so a type number means
  // nothing without the dictionary returned beside it.
  ctf_dict_ptr two = dict_with_int("long");
  ASSERT_EQ(ctf_add_objt_sym(two.get(), "y", 1), 0);
  std::string path = temp_path("syms");
  ctf_dict *dicts[] = {one.get(), two.get()};
  const char *names[] = {".ctf", "two"};
  ASSERT_EQ(ctf_arc_write(path.c_str(), dicts, 2, names, size_t(-1)), 0);
  std::vector<unsigned char> bytes = read_file(path);
  unlink(path.c_str());
  // A symbol table is needed for lookups across an archive.
  const char strtab[] = "\0x\0y";
  // Three 64-bit ELF symbols of 24 bytes. Entry 0 stays zero as the null symbol, and the first
  // four bytes of the others are the name's offset in the string table.
  unsigned char syms[3][24] = {};
  uint32_t n1 = 1, n2 = 3;
  memcpy(syms[1], &n1, 4);
  memcpy(syms[2], &n2, 4);
  // Byte 4 is the symbol's info byte, where 1 means a local data object. Bytes 6 and 7 hold the
  // section index, which must not be zero or the symbol would count as undefined.
  syms[1][4] = syms[2][4] = 1;
  syms[1][6] = syms[2][6] = 1;
  ctf_sect_t ctfsect{".ctf", bytes.data(), bytes.size(), 1};
  ctf_sect_t symsect{".symtab", syms, sizeof(syms), 24};
  ctf_sect_t strsect{".strtab", strtab, sizeof(strtab), 1};
  int err = 0;
  ctf_arc_ptr arc(ctf_arc_bufopen(&ctfsect, &symsect, &strsect, &err));
  ASSERT_NE(arc, nullptr);
  ctf_id_t type = 0;
  ctf_dict_ptr d(ctf_arc_lookup_symbol_name(arc.get(), "y", &type, &err));
  ASSERT_NE(d, nullptr) << ctf_errmsg(err);
  EXPECT_EQ(type, 1u);
  EXPECT_STREQ(ctf_type_name_raw(d.get(), type), "long");
  // Symbol 1 is "x", which the member ".ctf" types, so this lookup by index ends in the other
  // dictionary.
  ctf_dict_ptr d2(ctf_arc_lookup_symbol(arc.get(), 1, &type, &err));
  ASSERT_NE(d2, nullptr) << ctf_errmsg(err);
  EXPECT_STREQ(ctf_type_name_raw(d2.get(), type), "int");
  EXPECT_EQ(ctf_arc_lookup_symbol_name(arc.get(), "nosuch", &type, &err), nullptr);
  EXPECT_EQ(err, ECTF_NOTYPEDAT);
  EXPECT_EQ(ctf_arc_lookup_symbol_name(arc.get(), "nosuch", &type, &err), nullptr); // cached
  EXPECT_EQ(err, ECTF_NOTYPEDAT);

  std::vector<std::string> seen;
  ctf_next_t *it = nullptr;
  const char *name;
  ctf_dict *member;
  while (ctf_arc_symbol_next(arc.get(), &it, &name, &type, &member, &err) != CTF_ERR)
    seen.push_back(std::string(name) + "=" + ctf_type_name_raw(member, type));
  EXPECT_EQ(err, ECTF_NEXT_END);
  EXPECT_EQ(seen, (std::vector<std::string>{"x=int", "y=long"}));
}

} // namespace

namespace {

// The caller removes the file.
std::string write_temp(const char *tag, const std::vector<unsigned char> &bytes) {
  std::string path = temp_path(tag);
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

TEST(CtfOpenFile, ObjectFilesPairCtfWithTheirSymbolTable) {
  zorv_init();
  // Symbol types for data objects x, y and function fmain, written indexed
  // but tied to the static symbol table (no dynamic-symbols flag).
  ctf_dict_ptr fp = dict_with_int("int");
  ctf_funcinfo_t fi{1, 0, 0};
  ctf_id_t f = ctf_add_function(fp.get(), CTF_ADD_ROOT, &fi, nullptr);
  // "x" gets no type on purpose, though the object's symbol table will list it, so that a symbol
  // without a type can be looked up.
  ASSERT_EQ(ctf_add_objt_sym(fp.get(), "y", 1), 0);
  ASSERT_EQ(ctf_add_func_sym(fp.get(), "fmain", f), 0);
  size_t size;
  unsigned char *img = ctf_write_mem(fp.get(), &size, size_t(-1));
  ASSERT_NE(img, nullptr);
  std::vector<unsigned char> ctf(img, img + size);
  free(img);
  // The flags are byte 3 of the image, after the two bytes of magic and the version.
  ctf[3] &= uint8_t(~CTF_F_DYNSTR);
  // The null symbol takes index 0, so "x", "fmain" and "y" are symbols 1, 2 and 3 in the lookups
  // below.
  std::string path = write_temp("obj", make_elf_object(ctf, {"x", "fmain", "y"}));

  // The descriptor is used, never the name: the file may be gone.
  int fd = open(path.c_str(), O_RDONLY);
  unlink(path.c_str());
  int err = 0;
  ctf_arc_ptr arc(ctf_fdopen(fd, path.c_str(), nullptr, &err));
  close(fd);
  ASSERT_NE(arc, nullptr) << ctf_errmsg(err);
  ctf_dict_ptr d(ctf_dict_open(arc.get(), nullptr, &err));
  ASSERT_NE(d, nullptr) << ctf_errmsg(err);
  EXPECT_EQ(ctf_lookup_by_symbol(d.get(), 3), 1u); // y
  EXPECT_EQ(ctf_lookup_by_symbol(d.get(), 2), f);  // fmain
  EXPECT_EQ(ctf_lookup_by_symbol(d.get(), 1), CTF_ERR); // x has no type
  EXPECT_STREQ(ctf_lookup_symbol_name(d.get(), 3), "y");
  ctf_funcinfo_t back;
  EXPECT_EQ(ctf_func_info(d.get(), 2, &back), 0);
  // y is a typed data object: not a function. x has no type at all.
  EXPECT_EQ(ctf_func_info(d.get(), 3, &back), -1);
  EXPECT_EQ(ctf_errno(d.get()), ECTF_NOTFUNC);
  ctf_id_t args[1];
  EXPECT_EQ(ctf_func_args(d.get(), 3, 1, args), -1);
  EXPECT_EQ(ctf_errno(d.get()), ECTF_NOTFUNC);
  EXPECT_EQ(ctf_func_info(d.get(), 1, &back), -1);
  EXPECT_EQ(ctf_errno(d.get()), ECTF_NOTYPEDAT);

  // An object without CTF.
  std::vector<unsigned char> no_ctf = make_elf_object({}, {});
  std::string path2 = write_temp("noctf", no_ctf);
  EXPECT_EQ(ctf_open(path2.c_str(), &err), nullptr);
  unlink(path2.c_str());
  drain(nullptr);
}

// A file holding an archive whose only member, ".ctf", is `fp`.
std::string one_member_archive(ctf_dict *fp, const char *tag) {
  std::string path = temp_path(tag);
  ctf_dict *dicts[] = {fp};
  const char *names[] = {".ctf"};
  // An EXPECT, because a function that returns a value cannot use gtest's ASSERT macros. The path
  // is returned even on failure.
  EXPECT_EQ(ctf_arc_write(path.c_str(), dicts, 1, names, 0), 0);
  return path;
}

TEST(CtfOpenFile, ArchiveFileOpensFromTheDescriptor) {
  ctf_dict_ptr fp = dict_with_int("int");
  std::string path = one_member_archive(fp.get(), "arcfd");
  int fd = open(path.c_str(), O_RDONLY);
  unlink(path.c_str());
  int err = 0;
  // No name is passed at all: an archive is recognised and read through the descriptor alone.
  ctf_arc_ptr arc(ctf_fdopen(fd, nullptr, nullptr, &err));
  close(fd);
  ASSERT_NE(arc, nullptr) << ctf_errmsg(err);
  ctf_dict_ptr d(ctf_dict_open(arc.get(), ".ctf", &err));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ctf_lookup_by_name(d.get(), "int"), 1u);
}

// ctf_arc_open maps an archive file and gives the mapping itself: the magic
// word then holds the mapping's length, which ctf_arc_unmap needs.
TEST(CtfArchive, ArcOpenReturnsTheMapping) {
  ctf_dict_ptr fp = dict_with_int("int");
  std::string path = one_member_archive(fp.get(), "arcopen");
  std::vector<unsigned char> file = read_file(path);
  int err = 0;
  ctf_archive *mapped = ctf_arc_open(path.c_str(), &err);
  ASSERT_NE(mapped, nullptr) << ctf_errmsg(err);
  EXPECT_EQ(mapped->ctfa_magic, file.size());
  EXPECT_EQ(mapped->ctfa_ndicts, 1u);
  // The comparison skips the first 8 bytes, the one word in which the mapping differs from the
  // file.
  EXPECT_EQ(memcmp(reinterpret_cast<unsigned char *>(mapped) + 8, file.data() + 8,
                   file.size() - 8),
            0);
  // The file itself is untouched: the mapping is private.
  EXPECT_EQ(word(read_file(path), 0), CTFA_MAGIC);
  // Wrapped in a handle that unmaps it on close.
  ctf_arc_ptr arc(ctf_new_archive_internal(1, 1, mapped, nullptr, nullptr, nullptr, &err));
  ASSERT_NE(arc, nullptr);
  ctf_dict_ptr d(ctf_dict_open(arc.get(), ".ctf", &err));
  ASSERT_NE(d, nullptr) << ctf_errmsg(err);
  EXPECT_EQ(ctf_lookup_by_name(d.get(), "int"), 1u);
  d.reset();
  arc.reset();
  ASSERT_NE(mapped = ctf_arc_open(path.c_str(), &err), nullptr);
  ctf_arc_unmap(mapped);

  // A member opened with sections of the caller's choosing.
  ctf_arc_ptr viaopen(ctf_open(path.c_str(), &err));
  ASSERT_NE(viaopen, nullptr);
  ctf_dict_ptr member(ctf_dict_open_with_sections(viaopen.get(), nullptr, nullptr, ".ctf", &err));
  ASSERT_NE(member, nullptr) << ctf_errmsg(err);
  EXPECT_EQ(ctf_lookup_by_name(member.get(), "int"), 1u);
  EXPECT_EQ(ctf_dict_open_with_sections(viaopen.get(), nullptr, nullptr, "absent", &err), nullptr);
  EXPECT_EQ(err, ECTF_ARNNAME);
  unlink(path.c_str());

  // Not an archive, and no file at all.
  drain(nullptr);
  std::string other = temp_path("notarc");
  FILE *f = fopen(other.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // These 46 bytes are longer than the 40-byte header, so the refusal is due to the magic number
  // and not to a short file.
  fputs("0123456789012345678901234567890123456789012345", f);
  fclose(f);
  EXPECT_EQ(ctf_arc_open(other.c_str(), &err), nullptr);
  EXPECT_EQ(err, ECTF_FMT);
  std::vector<std::string> msgs = drain(nullptr);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "ctf_arc_open(): " + other + ": invalid magic number");
  unlink(other.c_str());
  EXPECT_EQ(ctf_arc_open(other.c_str(), &err), nullptr);
  EXPECT_EQ(err, ENOENT);
  drain(nullptr);
}

TEST(CtfArchive, WriteFailuresReportTheSystemErrorAndLeaveNoFile) {
  ctf_dict_ptr fp = dict_with_int("int");
  ctf_dict *dicts[] = {fp.get()};
  const char *names[] = {".ctf"};
  std::string dir = testing::TempDir() + "no_such_dir_" + std::to_string(getpid()) + "/x";
  // The error number is the return value itself, not -1 with an error code stored elsewhere.
  EXPECT_EQ(ctf_arc_write(dir.c_str(), dicts, 1, names, 0), ENOENT);
  int fd = open("/dev/null", O_RDONLY); // not writable
  EXPECT_NE(ctf_arc_write_fd(fd, dicts, 1, names, 0), 0);
  close(fd);
  // Messages may sit with the dictionary or with none, so both lists are emptied.
  drain(fp.get());
  drain(nullptr);
}

} // namespace
