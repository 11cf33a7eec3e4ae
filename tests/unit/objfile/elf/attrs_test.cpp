// Object attributes: value types and entry sizes, the section the writer
// makes, compiler-made sections read and written back unchanged, damaged
// sections, copying and the shared merge steps.
#include "objfile/core/libzorv.h"
#include "objfile/core/linker.h"
#include "objfile/elf/elf-attrs.h"

#include "elf_fixture.h"

#include <functional>

using namespace elf_fixture;

namespace {

// Describes a relocatable RISC-V object in YAML. `sections` is appended straight after the
// "Sections:" key, so it must hold complete, indented list entries that end in a newline. Class
// and data encoding vary so the same attributes can be tested as 32-bit, 64-bit, little-endian and
// big-endian.
std::string yaml_object(const std::string &sections, const char *cls = "ELFCLASS64",
                        const char *data = "ELFDATA2LSB") {
  return std::string("--- !ELF\nFileHeader:\n  Class: ") + cls + "\n  Data: " + data +
         "\n  Type: ET_REL\n  Machine: EM_RISCV\nSections:\n" + sections;
}

// Makes bytes comparable and printable: sections contain NULs and values above 0x7f, which would
// be hard to read in a failure message. The loop variable must be unsigned, because a negative
// char would give a negative index into `digits`. The byte 0xc8 becomes "c8".
std::string to_hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// A RISC-V object whose attributes section holds `contents`; `extra` adds
// lines to the section's description.
std::string object_with_attributes(const temp_dir &dir, const std::string &contents,
                                   const char *cls = "ELFCLASS64", const char *data = "ELFDATA2LSB",
                                   const std::string &extra = "") {
  std::string sections = "  - Name: .text\n    Type: SHT_PROGBITS\n    Content: \"00\"\n";
  // Empty contents mean no attributes section at all, not a section of size 0. Tests that pass ""
  // therefore start from a file whose attributes are all unset. `extra` is used just when the
  // section exists.
  if (!contents.empty())
    sections += "  - Name: .riscv.attributes\n    Type: 0x70000003\n    Content: \"" +
                to_hex(contents) + "\"\n" + extra;
  // The name is fixed, so a second call with the same directory replaces the first object. Tests
  // that need two different objects use two directories, and a test can reopen the file as
  // dir.path("attrs.o").
  return dir.write("attrs.o", from_yaml(dir, yaml_object(sections, cls, data)));
}

// Shifts the value out low byte first, so the result does not depend on the host's byte order: 15
// becomes 0f 00 00 00. The row with big-endian lengths spells its bytes out instead of using this.
std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i)
    s += char((v >> (8 * i)) & 0xff);
  return s;
}

// A vendor subsection with the given body, and a file-scope sub-subsection.
std::string vendor(const std::string &name, const std::string &body) {
  // The length counts its own four bytes, the name, the NUL and the body. For "gnu" with a 7-byte
  // body that is 4 + 3 + 1 + 7 = 15. Damaged inputs that need a wrong length are put together by
  // hand with le32.
  return le32(uint32_t(4 + name.size() + 1 + body.size())) + name + std::string(1, '\0') + body;
}
std::string file_scope(const std::string &attrs) {
  // Scope byte 1 marks attributes of the whole file. The length covers that byte and its own four,
  // so two bytes of attributes give 5 + 2 = 7. Attributes containing a NUL must arrive as a
  // std::string built with an explicit length, or they would be cut there.
  return "\x01" + le32(uint32_t(5 + attrs.size())) + attrs;
}

// What the writer makes of a file's attributes.
std::string written_attributes(zorv *zfile) {
  // The size has to be asked for first and passed on unchanged, since the writer aborts when it
  // does not match the contents. A file with nothing to write gives an empty string.
  zorv_size_type size = zorv_elf_obj_attr_size(zfile);
  std::string bytes(size, '\0');
  zorv_elf_set_obj_attr_contents(zfile, reinterpret_cast<zorv_byte *>(bytes.data()), size);
  return bytes;
}

// Returns a reference into the file's own table, so it shows later changes and must not be used
// after the file is closed. There is no range check here: `tag` must be below
// elf_known_obj_attributes.
const elf_obj_attr &known(zorv *zfile, int vendor_number, unsigned tag) {
  return elf_known_obj_attributes_of(zfile, vendor_number)[tag];
}

// Keeps a null string apart from an empty one, which a plain conversion could not do; building a
// std::string from a null pointer is undefined.
std::string string_of(const elf_obj_attr &a) {
  return a.string != nullptr ? a.string : "<none>";
}

// Walks the linked list in its stored order, so comparing the result also checks the sorting. Just
// the tag and the integer are taken, so a string attribute appears with value 0.
std::vector<std::pair<uint32_t, uint32_t>> list_of(zorv *zfile, int vendor_number) {
  std::vector<std::pair<uint32_t, uint32_t>> v;
  for (elf_obj_attr_node *n = *elf_other_obj_attributes_of(zfile, vendor_number); n != nullptr;
       n = n->next)
    v.emplace_back(n->tag, n->attr.value);
  return v;
}

} // namespace

// ---------------------------------------------------------------------------
// Value types and entry sizes

TEST(ElfAttributes, ValueTypeOfATagFollowsItsVendorAndParity) {
  temp_dir dir;
  file_handle rv = open_object(object_with_attributes(dir, ""), "elf64-littleriscv");
  ASSERT_NE(rv, nullptr);
  // The same object is opened a second time through a target without a RISC-V back end. Its
  // processor vendor has no value types, which is why the last row expects 0.
  file_handle generic = open_object(dir.path("attrs.o"), "elf64-little");
  ASSERT_NE(generic, nullptr);
  struct row {
    zorv *file;
    int vendor;
    unsigned tag;
    // A bit set: 1 is an integer, 2 a string, and 3 both. Odd tags take strings and even tags
    // integers, as with 5 and 4. Tag 32 is the exception for the gnu vendor, where it has both,
    // while for the processor vendor it follows parity and gives 1.
    int type;
  } rows[] = {
      {rv.get(), elf_attr_vendor_gnu, 32, 3},      {rv.get(), elf_attr_vendor_gnu, 4, 1},
      {rv.get(), elf_attr_vendor_gnu, 5, 2},       {rv.get(), elf_attr_vendor_gnu, 201, 2},
      {rv.get(), elf_attr_vendor_gnu, 200, 1},     {rv.get(), elf_attr_vendor_proc, 32, 1},
      {rv.get(), elf_attr_vendor_proc, 5, 2},      {rv.get(), elf_attr_vendor_proc, 200, 1},
      {generic.get(), elf_attr_vendor_proc, 5, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message()
                 << r.file->target->name << " vendor " << r.vendor << " tag " << r.tag);
    EXPECT_EQ(_zorv_elf_obj_attrs_arg_type(r.file, r.vendor, r.tag), r.type);
  }
}

TEST(ElfAttributes, EntrySizeMatchesTheBytesWritten) {
  char empty[] = "";
  char rv[] = "rv64i";
  struct row {
    const char *what;
    unsigned tag;
    // In the type, bits 1 and 2 select integer and string, 4 says that a default value must still
    // be written, and 8 marks an error, which suppresses the entry.
    elf_obj_attr attr;
    // Numbers are in LEB128, seven bits per byte with the low bits first: 200 is c8 01 and 300 is
    // ac 02. Strings end in a NUL, so "rv64i" under tag 5 takes 1 + 5 + 1 = 7 bytes. Rows with a
    // NUL inside give the length explicitly, since a plain literal would end at it.
    std::string bytes;
  } rows[] = {
      {"unset", 4, {0, 0, nullptr}, ""},
      {"integer 0", 4, {1, 0, nullptr}, ""},
      {"empty string", 5, {2, 0, empty}, ""},
      {"integer", 4, {1, 16, nullptr}, "\x04\x10"},
      {"two-byte integer", 4, {1, 200, nullptr}, std::string("\x04\xc8\x01", 3)},
      {"string", 5, {2, 0, rv}, std::string("\x05rv64i\0", 7)},
      {"no default keeps integer 0", 6, {1 | 4, 0, nullptr}, std::string("\x06\0", 2)},
      {"no default keeps empty string", 7, {2 | 4, 0, empty}, std::string("\x07\0", 2)},
      {"error bit is never written", 4, {1 | 8, 16, nullptr}, ""},
      {"integer and string", 32, {3, 1, rv}, std::string("\x20\x01rv64i\0", 8)},
      {"integer 0 beside a string", 32, {3, 0, rv}, std::string("\x20\0rv64i\0", 8)},
      {"two-byte tag", 300, {1, 1, nullptr}, "\xac\x02\x01"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(zorv_elf_obj_attr_entry_size(r.tag, &r.attr), r.bytes.size());
    // The filler shows where writing stopped. Sixteen bytes leave room after the longest entry,
    // which has eight, so the byte at `end` can be looked at in each row.
    std::string out(16, '\x55');
    zorv_byte *start = reinterpret_cast<zorv_byte *>(out.data());
    zorv_byte *end = zorv_elf_write_obj_attr_entry(start, r.tag, &r.attr);
    EXPECT_EQ(out.substr(0, size_t(end - start)), r.bytes);
    // The byte just past the entry must still be filler. Comparing the returned range alone would
    // not notice a writer that ran one byte too far.
    EXPECT_EQ(out[size_t(end - start)], '\x55');
  }
}

// ---------------------------------------------------------------------------
// The written section

TEST(ElfAttributes, WrittenSectionFramesEachVendorAndReadsBackTheSame) {
  struct row {
    const char *what;
    const char *target;
    const char *cls;
    const char *data;
    std::function<void(zorv *)> set;
    // Expected layout: 'A', then per vendor a length, name, NUL, scope byte, second length and the
    // entries. With only gnu tag 4, the inner length is 5 + 2 = 7 and the outer 4 + 4 + 7 = 15.
    // With both vendors, riscv comes first: its entries take 2 + 3 + 3 bytes, so the lengths are
    // 13 and 4 + 6 + 13 = 23.
    std::string bytes;
  } rows[] = {
      {"nothing set", "elf64-littleriscv", "ELFCLASS64", "ELFDATA2LSB", [](zorv *) {}, ""},
      {"only default values", "elf64-littleriscv", "ELFCLASS64", "ELFDATA2LSB",
       [](zorv *f) {
         // Zero and the empty string are the defaults and produce no entry. With no entries left,
         // the vendor headers and the leading 'A' are dropped too, so the result is empty, not a
         // bare frame.
         zorv_elf_add_obj_attr_int(f, elf_attr_vendor_proc, 4, 0);
         zorv_elf_add_obj_attr_string(f, elf_attr_vendor_proc, 5, "");
         zorv_elf_add_obj_attr_int(f, elf_attr_vendor_gnu, 300, 0);
       },
       ""},
      {"tags 0 and 1 are never written", "elf64-littleriscv", "ELFCLASS64", "ELFDATA2LSB",
       [](zorv *f) {
         // These values are not defaults, so an empty result shows that the tags themselves are
         // left out. In this format the byte 1 opens a file-scope sub-subsection.
         zorv_elf_add_obj_attr_int(f, elf_attr_vendor_proc, 0, 3);
         zorv_elf_add_obj_attr_string(f, elf_attr_vendor_gnu, 1, "x");
       },
       ""},
      {"only gnu attributes", "elf64-littleriscv", "ELFCLASS64", "ELFDATA2LSB",
       [](zorv *f) { zorv_elf_add_obj_attr_int(f, elf_attr_vendor_gnu, 4, 1); },
       "A" + le32(15) + std::string("gnu\0\x01", 5) + le32(7) + "\x04\x01"},
      {"both vendors, known tags before larger ones", "elf32-littleriscv", "ELFCLASS32",
       "ELFDATA2LSB",
       [](zorv *f) {
         // Added in the order 300, 77, 4 but expected in the bytes as 4, 77, 300, so the order of
         // the calls must not reach the output. Tag 77 is odd and holds a string; it is the byte
         // 4d in the expected section.
         zorv_elf_add_obj_attr_int(f, elf_attr_vendor_proc, 300, 1);
         zorv_elf_add_obj_attr_string(f, elf_attr_vendor_proc, 77, "x");
         zorv_elf_add_obj_attr_int(f, elf_attr_vendor_proc, 4, 16);
         zorv_elf_add_obj_attr_int_string(f, elf_attr_vendor_gnu, 32, 1, "gnu");
       },
       "A" + le32(23) + std::string("riscv\0\x01", 7) + le32(13) + "\x04\x10" +
           std::string("\x4dx\0", 3) + "\xac\x02\x01" + le32(19) + std::string("gnu\0\x01", 5) +
           le32(11) + std::string("\x20\x01gnu\0", 6)},
      {"big-endian lengths", "elf64-bigriscv", "ELFCLASS64", "ELFDATA2MSB",
       [](zorv *f) { zorv_elf_add_obj_attr_int(f, elf_attr_vendor_proc, 4, 16); },
       std::string("A\0\0\0\x11riscv\0\x01\0\0\0\x07\x04\x10", 18)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    file_handle f = open_object(object_with_attributes(dir, "", r.cls, r.data), r.target);
    ASSERT_NE(f, nullptr);
    r.set(f.get());
    std::string bytes = written_attributes(f.get());
    EXPECT_EQ(to_hex(bytes), to_hex(r.bytes));
    // An empty result cannot be read back: object_with_attributes would leave the section out, and
    // the second half would test nothing.
    if (bytes.empty()) continue;

    // The reader takes back exactly what the writer made.
    temp_dir again;
    file_handle g = open_object(object_with_attributes(again, bytes, r.cls, r.data), r.target);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(to_hex(written_attributes(g.get())), to_hex(bytes));
  }
}

TEST(ElfAttributes, LargerTagsKeepTheirOrderAndTheFirstOfATagIsFound) {
  temp_dir dir;
  file_handle f = open_object(object_with_attributes(dir, ""), "elf64-littleriscv");
  ASSERT_NE(f, nullptr);
  zorv_elf_add_obj_attr_int(f.get(), elf_attr_vendor_proc, 300, 3);
  zorv_elf_add_obj_attr_int(f.get(), elf_attr_vendor_proc, 200, 1);
  zorv_elf_add_obj_attr_int(f.get(), elf_attr_vendor_proc, 100, 4);
  // A repeated larger tag gets a second node behind the first instead of replacing it, so the list
  // holds {200, 1} and then {200, 2}, and a lookup of 200 gives 1.
  zorv_elf_add_obj_attr_int(f.get(), elf_attr_vendor_proc, 200, 2);
  std::vector<std::pair<uint32_t, uint32_t>> want = {{100, 4}, {200, 1}, {200, 2}, {300, 3}};
  EXPECT_EQ(list_of(f.get(), elf_attr_vendor_proc), want);
  EXPECT_EQ(zorv_elf_get_obj_attr_int(f.get(), elf_attr_vendor_proc, 200), 1);
  // Tag 250 lies between two stored tags. An absent tag reads as 0, so the result cannot tell it
  // from a tag stored with value 0.
  EXPECT_EQ(zorv_elf_get_obj_attr_int(f.get(), elf_attr_vendor_proc, 250), 0);
  EXPECT_TRUE(list_of(f.get(), elf_attr_vendor_gnu).empty());

  // A known tag is one slot: the later value replaces the earlier.
  zorv_elf_add_obj_attr_int(f.get(), elf_attr_vendor_proc, 4, 8);
  zorv_elf_add_obj_attr_int(f.get(), elf_attr_vendor_proc, 4, 16);
  EXPECT_EQ(zorv_elf_get_obj_attr_int(f.get(), elf_attr_vendor_proc, 4), 16);

  // A string is copied, and cut at `end` when one is given.
  char text[] = "rv64imac";
  elf_obj_attr *a = zorv_elf_add_obj_attr_string(f.get(), elf_attr_vendor_proc, 5, text, text + 4);
  ASSERT_NE(a, nullptr);
  // Changing the caller's buffer after the call exposes a stored pointer: the attribute would then
  // begin with 'X'.
  text[0] = 'X';
  EXPECT_EQ(string_of(*a), "rv64");
  EXPECT_EQ(a->type, elf_attr_type_string);
}

TEST(ElfAttributesDeathTest, WrongSizeForTheContentsStopsBeforeWriting) {
  temp_dir dir;
  file_handle f = open_object(object_with_attributes(dir, ""), "elf64-littleriscv");
  ASSERT_NE(f, nullptr);
  zorv_elf_add_obj_attr_int(f.get(), elf_attr_vendor_proc, 4, 16);
  zorv_byte buf[64];
  // This attribute needs 18 bytes: 1 for 'A', 4 for the length, 6 for "riscv" and its NUL, 5 for
  // the scope header and 2 for the entry. The buffer is large enough, so the abort comes from the
  // size of 8 not matching, not from lack of room. EXPECT_DEATH runs its statement in a child
  // process, so `f` can still be used below.
  EXPECT_DEATH(zorv_elf_set_obj_attr_contents(f.get(), buf, 8),
               "internal error, aborting at elf-attrs:[0-9]+ in zorv_elf_set_obj_attr_contents");
  EXPECT_DEATH(_zorv_elf_obj_attrs_arg_type(f.get(), 2, 4),
               "internal error, aborting at elf-attrs:[0-9]+ in _zorv_elf_obj_attrs_arg_type");
}

TEST(ElfAttributesDeathTest, ProcessorTagWithoutAValueTypeStopsTheReader) {
  test_target t(riscv_elf64_vec);
  // Answers 0, meaning no value type, for whatever tag it is given. The reader then cannot know
  // whether an integer or a string follows, so it has no way to find the next entry. The hook is
  // changed on the test's own target, `t`.
  t.backend.obj_attrs_arg_type = [](int) { return 0; };
  temp_dir dir;
  std::string path = object_with_attributes(dir, "A" + vendor("riscv", file_scope("\x04\x10")));
  file_handle f = open_for_reading(path);
  ASSERT_NE(f, nullptr);
  // The attributes are parsed while the format is being checked, so this call has to be inside the
  // death test; opening the file above does not reach the parser.
  EXPECT_DEATH(check_object(f.get(), &t.target),
               "internal error, aborting at elf-attrs:[0-9]+ in _zorv_elf_parse_attributes");
}

// ---------------------------------------------------------------------------
// Compiler-made sections

namespace {

// The value stays as the text that was printed. Integers are converted to decimal text for the
// comparison, so one field serves both kinds.
struct readelf_attribute {
  unsigned tag;
  std::string value;
};

// The file-scope attributes llvm-readelf lists for a file.
std::vector<readelf_attribute> readelf_attributes(const std::string &path) {
  command_result r = run("llvm-readelf-19 -A " + path);
  // A non-fatal check, because the ASSERT macros return without a value and cannot be used in a
  // function that returns a list.
  EXPECT_EQ(r.status, 0);
  std::vector<readelf_attribute> list;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    std::string l = line.substr(start);
    // Each "Attribute {" line starts a new record, and the lines after it fill the last one.
    // Anything before the first record is skipped by the next check, which also keeps back() from
    // being called on an empty list.
    if (l.rfind("Attribute {", 0) == 0) list.push_back({});
    if (list.empty()) continue;
    // The prefix includes the colon and space, so other fields whose names merely begin with "Tag"
    // do not match. "Tag: 5" leaves "5" after the first five characters are dropped.
    if (l.rfind("Tag: ", 0) == 0) list.back().tag = unsigned(std::stoul(l.substr(5)));
    if (l.rfind("Value: ", 0) == 0) list.back().value = l.substr(7);
  }
  return list;
}

} // namespace

TEST(ElfAttributes, CompilerSectionsReadAsListedAndWriteBackUnchanged) {
  if (!have_tool("clang-19") || !have_tool("llvm-readelf-19") || !have_tool("llvm-objcopy-19"))
    GTEST_SKIP();
  struct row {
    const char *what;
    const char *source_name;
    const char *source;
    const char *flags;
    const char *target;
  } rows[] = {
      {"riscv64 C", "a.c", "int f(int a) { return a * 3; }\n", "--target=riscv64-linux-gnu",
       "elf64-littleriscv"},
      {"riscv32 C", "a.c", "int f(int a) { return a * 3; }\n",
       "--target=riscv32-unknown-elf -march=rv32imac", "elf32-littleriscv"},
      {"riscv64 assembler with larger tags", "a.s",
       ".attribute arch, \"rv64i2p1_m2p0\"\n.attribute unaligned_access, 1\n"
       ".attribute priv_spec, 1\n.attribute priv_spec_minor, 11\n.attribute 200, 7\n"
       ".attribute 201, \"x\"\n",
       "--target=riscv64-linux-gnu", "elf64-littleriscv"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    std::string src = dir.write(r.source_name, r.source);
    std::string obj = dir.path("a.o");
    command_result c =
        run(std::string("clang-19 ") + r.flags + " -c " + src + " -o " + obj + " 2>&1");
    ASSERT_EQ(c.status, 0) << c.output;
    std::string dumped = dir.path("attrs.bin");
    // Takes the raw section bytes with an independent tool, as the reference for the byte
    // comparison. Without a separate output name llvm-objcopy would rewrite a.o in place, and that
    // is the file read next.
    ASSERT_EQ(run("llvm-objcopy-19 --dump-section .riscv.attributes=" + dumped + " " + obj + " " +
                  dir.path("copy.o"))
                  .status,
              0);
    std::string section = read_file(dumped);
    ASSERT_FALSE(section.empty());

    // Must exist before the object is opened, since messages about the attributes would come while
    // it is being read.
    message_capture capture;
    file_handle in = open_object(obj, r.target);
    ASSERT_NE(in, nullptr);
    EXPECT_TRUE(capture.messages().empty());

    std::vector<readelf_attribute> listed = readelf_attributes(obj);
    ASSERT_FALSE(listed.empty());
    for (const readelf_attribute &a : listed) {
      SCOPED_TRACE(testing::Message() << "tag " << a.tag);
      // Tags below the limit are slots in a table and can be read directly. Larger ones are in the
      // list and need a lookup; indexing the table with them would run past its end.
      if (a.tag < elf_known_obj_attributes) {
        const elf_obj_attr &attr = known(in.get(), elf_attr_vendor_proc, a.tag);
        if ((a.tag & 1) != 0)
          EXPECT_EQ(string_of(attr), a.value);
        else
          EXPECT_EQ(std::to_string(attr.value), a.value);
      } else if ((a.tag & 1) == 0) {
        // Just the even tags are compared here, as this lookup returns integers. A larger string
        // tag, such as 201 with "x", is covered by the comparison of the whole section below.
        EXPECT_EQ(std::to_string(zorv_elf_get_obj_attr_int(in.get(), elf_attr_vendor_proc, a.tag)),
                  a.value);
      }
    }

    EXPECT_EQ(to_hex(written_attributes(in.get())), to_hex(section));

    // Copied into another file, the attributes still write the same bytes.
    temp_dir other;
    // The class must agree with the target. Character 3 of the target name is '3' in
    // "elf32-littleriscv" and '6' in "elf64-littleriscv".
    file_handle out = open_object(
        object_with_attributes(other, "", r.target[3] == '3' ? "ELFCLASS32" : "ELFCLASS64"),
        r.target);
    ASSERT_NE(out, nullptr);
    _zorv_elf_copy_obj_attributes(in.get(), out.get());
    EXPECT_EQ(to_hex(written_attributes(out.get())), to_hex(section));
  }
}

// ---------------------------------------------------------------------------
// Damaged sections

TEST(ElfAttributes, DamagedSectionsKeepWhatWasReadAndStayInBounds) {
  struct row {
    const char *what;
    // Lengths are made wrong by hand. A vendor length of 4 covers nothing but itself and is
    // reported. A length of 9 before "riscv" covers 4 + 5 bytes and leaves no NUL. Lengths beyond
    // the section or the vendor are cut to what is there, and the attributes inside are still
    // read.
    std::string contents;
    std::string extra; // more lines of the section's description
    // Without the "<path>: " prefix, which is added below because the directory differs per row.
    // Most kinds of damage are passed over silently, so an empty list is a real expectation here.
    std::vector<std::string> messages;
    // Zero if the tag was not read. An integer cut by the end keeps the bits it had: 0x90 says
    // another byte follows, and its low seven bits give 0x10.
    unsigned riscv_stack;   // riscv tag 4
    std::string riscv_arch; // riscv tag 5
    // Shows how far reading went after damage in the riscv vendor. An inner length of 2, shorter
    // than its own 5-byte header, ends just that vendor, so gnu is still read and gives 7. Three
    // leftover bytes, too few for a scope byte and length, end the whole section and give 0.
    unsigned gnu_4;
  } rows[] = {
      {"well formed",
       "A" + vendor("riscv", file_scope(std::string("\x04\x10\x05rv64i\0", 9))) +
           vendor("gnu", file_scope("\x04\x07")),
       "",
       {},
       16,
       "rv64i",
       7},
      {"format version other than A",
       "B" + vendor("riscv", file_scope("\x04\x10")),
       "",
       {},
       0,
       "<none>",
       0},
      {"shorter than five bytes", std::string("A\x06\0\0", 4), "", {}, 0, "<none>", 0},
      {"vendor length of 4",
       "A" + le32(4) + std::string("riscv\0\x01", 7),
       "",
       {"error: attribute section length too small: 4"},
       0,
       "<none>",
       0},
      {"vendor length 0 ends the reading",
       "A" + vendor("riscv", file_scope("\x04\x10")) + le32(0) +
           vendor("gnu", file_scope("\x04\x07")),
       "",
       {},
       16,
       "<none>",
       0},
      {"vendor length beyond the section is cut",
       "A" + le32(0x7fffffff) + std::string("riscv\0", 6) + file_scope("\x04\x10"),
       "",
       {},
       16,
       "<none>",
       0},
      {"vendor name without its NUL", "A" + le32(9) + "riscv", "", {}, 0, "<none>", 0},
      {"another vendor is skipped whole",
       "A" + vendor("acme", file_scope("\x04\x09")) + vendor("riscv", file_scope("\x04\x10")),
       "",
       {},
       16,
       "<none>",
       0},
      {"section and symbol scopes are skipped",
       "A" + vendor("riscv", "\x02" + le32(7) + "\x04\x09" + "\x03" + le32(7) + "\x04\x08" +
                                 file_scope("\x04\x10")),
       "",
       {},
       16,
       "<none>",
       0},
      {"sub-subsection length reaching back ends the vendor",
       "A" + vendor("riscv", "\x01" + le32(2) + "\x04\x09") + vendor("gnu", file_scope("\x04\x07")),
       "",
       {},
       0,
       "<none>",
       7},
      {"sub-subsection length beyond the vendor is cut",
       "A" + vendor("riscv", "\x01" + le32(200) + "\x04\x10") +
           vendor("gnu", file_scope("\x04\x07")),
       "",
       {},
       16,
       "<none>",
       7},
      {"no room for a sub-subsection length ends the section",
       "A" + vendor("riscv", file_scope("\x04\x10") + std::string("\x01\0\0", 3)) +
           vendor("gnu", file_scope("\x04\x07")),
       "",
       {},
       16,
       "<none>",
       0},
      {"string cut by the end",
       "A" + vendor("riscv", file_scope("\x05rv32")),
       "",
       {},
       0,
       "rv32",
       0},
      {"integer cut by the end",
       "A" + vendor("riscv", file_scope("\x04\x90")),
       "",
       {},
       0x10,
       "<none>",
       0},
      {"a later value replaces an earlier",
       "A" + vendor("riscv", file_scope("\x04\x08\x04\x10")),
       "",
       {},
       16,
       "<none>",
       0},
      {"section larger than the file",
       "A" + vendor("riscv", file_scope("\x04\x10")),
       "    ShSize: 0x100000\n",
       {"error: attribute section '.riscv.attributes' too big: 0x100000"},
       0,
       "<none>",
       0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    std::string path =
        object_with_attributes(dir, r.contents, "ELFCLASS64", "ELFDATA2LSB", r.extra);
    message_capture capture;
    file_handle f = open_for_reading(path, "elf64-littleriscv");
    ASSERT_NE(f, nullptr);
    // The section reader goes on after the attributes, so a file whose
    // section header lies about its size may be refused afterwards; the
    // attributes it read are looked at on the descriptor as it was left.
    zorv_clear_error();
    check_object(f.get(), &riscv_elf64_vec);
    // The reader's own complaints about the file may come too.
    std::vector<std::string> want, got;
    for (const std::string &m : r.messages)
      want.push_back(path + ": " + m);
    for (const std::string &m : capture.messages())
      if (m.find("attribute") != std::string::npos) got.push_back(m);
    EXPECT_EQ(got, want);
    // The attribute tables belong to the ELF data, so the checks below cannot run without it. The
    // row is recorded as failed and the loop goes on, where an ASSERT would end the test and hide
    // the remaining rows.
    if (f->tdata == nullptr) {
      ADD_FAILURE() << "no ELF data";
      continue;
    }
    EXPECT_EQ(known(f.get(), elf_attr_vendor_proc, 4).value, r.riscv_stack);
    EXPECT_EQ(string_of(known(f.get(), elf_attr_vendor_proc, 5)), r.riscv_arch);
    EXPECT_EQ(known(f.get(), elf_attr_vendor_gnu, 4).value, r.gnu_4);
  }
}

// ---------------------------------------------------------------------------
// Copying

TEST(ElfAttributes, CopyTakesEveryAttributeButTagsZeroAndOne) {
  temp_dir dir;
  file_handle in = open_object(object_with_attributes(dir, ""), "elf64-littleriscv");
  ASSERT_NE(in, nullptr);
  temp_dir dir2;
  file_handle out = open_object(object_with_attributes(dir2, ""), "elf64-littleriscv");
  ASSERT_NE(out, nullptr);
  zorv *i = in.get();
  zorv *o = out.get();
  zorv_elf_add_obj_attr_int(i, elf_attr_vendor_proc, 1, 5);
  zorv_elf_add_obj_attr_int(i, elf_attr_vendor_proc, 4, 16);
  zorv_elf_add_obj_attr_string(i, elf_attr_vendor_proc, 5, "rv64i");
  zorv_elf_add_obj_attr_int(i, elf_attr_vendor_proc, 100, 3);
  zorv_elf_add_obj_attr_string(i, elf_attr_vendor_gnu, 101, "s");
  zorv_elf_add_obj_attr_int_string(i, elf_attr_vendor_gnu, 32, 1, "gnu");
  zorv_elf_add_obj_attr_int(o, elf_attr_vendor_proc, 6, 1); // replaced by the copy

  _zorv_elf_copy_obj_attributes(i, o);

  EXPECT_EQ(known(o, elf_attr_vendor_proc, 1).type, 0);
  EXPECT_EQ(known(o, elf_attr_vendor_proc, 4).value, 16u);
  // The copy covers unset slots as well: tag 6 is unset in the input, so the 1 that the output had
  // goes back to 0 instead of surviving.
  EXPECT_EQ(known(o, elf_attr_vendor_proc, 6).value, 0u);
  EXPECT_EQ(string_of(known(o, elf_attr_vendor_proc, 5)), "rv64i");
  // Equal text at different addresses: the output has its own copy and does not rely on the
  // input's storage.
  EXPECT_NE(known(o, elf_attr_vendor_proc, 5).string, known(i, elf_attr_vendor_proc, 5).string);
  EXPECT_EQ(known(o, elf_attr_vendor_gnu, 32).value, 1u);
  EXPECT_EQ(string_of(known(o, elf_attr_vendor_gnu, 32)), "gnu");
  EXPECT_EQ(list_of(o, elf_attr_vendor_proc),
            (std::vector<std::pair<uint32_t, uint32_t>>{{100, 3}}));
  ASSERT_NE(*elf_other_obj_attributes_of(o, elf_attr_vendor_gnu), nullptr);
  EXPECT_EQ(string_of((*elf_other_obj_attributes_of(o, elf_attr_vendor_gnu))->attr), "s");
  // The bytes match although the input has tag 1 set and the output does not, because neither file
  // writes that tag.
  EXPECT_EQ(to_hex(written_attributes(o)), to_hex(written_attributes(i)));
}

// ---------------------------------------------------------------------------
// Merging

TEST(ElfAttributes, CompatibilityTagOfInputAgainstOutput) {
  struct side {
    unsigned value;
    const char *string;
  };
  struct row {
    int vendor;
    side in, out;
    // Both sides must agree, and a nonzero value must name "gnu": {1, "acme"} on both sides is
    // still refused. With the value 0 on both sides the strings do not matter, so "x" against "y"
    // passes. A null string is printed as empty, as in '0, '.
    bool ok;
    std::string message; // after "error: <input>: "
  } rows[] = {
      {elf_attr_vendor_gnu, {0, nullptr}, {0, nullptr}, true, ""},
      {elf_attr_vendor_gnu, {1, "gnu"}, {1, "gnu"}, true, ""},
      {elf_attr_vendor_gnu,
       {1, "gnu"},
       {0, nullptr},
       false,
       "object tag '1, gnu' is incompatible with tag '0, '"},
      {elf_attr_vendor_proc,
       {0, nullptr},
       {2, "gnu"},
       false,
       "object tag '0, ' is incompatible with tag '2, gnu'"},
      {elf_attr_vendor_gnu,
       {1, "acme"},
       {1, "acme"},
       false,
       "object has vendor-specific contents that must be processed by the 'acme' toolchain"},
      {elf_attr_vendor_proc, {0, "x"}, {0, "y"}, true, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message()
                 << "vendor " << r.vendor << " in " << r.in.value << " out " << r.out.value);
    temp_dir dir;
    std::string path = object_with_attributes(dir, "");
    file_handle in = open_object(path, "elf64-littleriscv");
    // Both handles read the same path, but each has its own attribute tables, so setting one side
    // leaves the other alone.
    file_handle out = open_object(path, "elf64-littleriscv");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    auto set = [&](zorv *f, const side &s) {
      // Writes the slot directly, which allows combinations such as a value with a null string.
      // The string is duplicated for the file that will hold it.
      elf_obj_attr &a = elf_known_obj_attributes_of(f, r.vendor)[elf_attr_tag_compatibility];
      a.type = 3;
      a.value = s.value;
      a.string = s.string != nullptr ? zorv_elf_obj_attr_strdup(f, s.string) : nullptr;
    };
    set(in.get(), r.in);
    set(out.get(), r.out);
    zorv_link_info info{};
    info.output_zorv = out.get();
    message_capture capture;
    EXPECT_EQ(_zorv_elf_merge_compatibility_tags(in.get(), &info), r.ok);
    std::vector<std::string> want;
    if (!r.message.empty()) want.push_back("error: " + path + ": " + r.message);
    EXPECT_EQ(capture.messages(), want);
  }
}

namespace {

// Two files of a RISC-V back end whose unknown-attribute hook records each
// call and answers as told.
struct merge_pair {
  // Declared before the files on purpose: members are destroyed in reverse order, so both files
  // are closed while the target they were checked against and the directory still exist.
  test_target t{riscv_elf64_vec};
  temp_dir dir;
  file_handle in, out;
  // Static because the hook is a lambda without captures and cannot reach a particular merge_pair.
  // The record is shared by all pairs, so a test should have one pair alive at a time.
  static std::vector<std::pair<zorv *, int>> &calls() {
    static std::vector<std::pair<zorv *, int>> c;
    return c;
  }
  static int &refuse_at() { // the call number that answers false; -1 none
    static int n = -1;
    return n;
  }
  merge_pair() {
    // Clears what an earlier row or test left in the shared state. For the same reason a test has
    // to set refuse_at() after constructing the pair, or the value is lost.
    calls().clear();
    refuse_at() = -1;
    t.backend.obj_attrs_handle_unknown = [](zorv *zfile, int tag) {
      calls().emplace_back(zfile, tag);
      // The call has just been recorded, so size - 1 is its number counted from 0. With
      // refuse_at() at 1, the first call gives 0 and is accepted, the second gives 1 and is
      // refused. The value -1 matches no call.
      return int(calls().size()) - 1 != refuse_at();
    };
    std::string path = object_with_attributes(dir, "");
    in = open_for_reading(path);
    out = open_for_reading(path);
    EXPECT_TRUE(check_object(in.get(), &t.target));
    EXPECT_TRUE(check_object(out.get(), &t.target));
  }
};

} // namespace

TEST(ElfAttributes, UnknownLowTagAsksTheBackEndOfTheFileThatHasIt) {
  struct row {
    const char *what;
    unsigned in_value, out_value;
    const char *in_string, *out_string;
    bool refuse;
    // The output is asked if it has a value or a string, even when the input has one too. The
    // input is asked only when the output has neither, so at most one call is made.
    bool ask_out, ask_in; // which file the hook is called with
    // The output keeps its attribute when integer and string both match the input's. Otherwise
    // both parts are cleared: 2 against 3 gives 0 and also drops the string "s". Refusal alone
    // does not clear anything, so the refused row still has 3.
    unsigned value_after;
    const char *string_after;
  } rows[] = {
      {"neither set", 0, 0, nullptr, nullptr, false, false, false, 0, nullptr},
      {"output set, same value", 3, 3, nullptr, nullptr, false, true, false, 3, nullptr},
      {"output set, refused", 3, 3, nullptr, nullptr, true, true, false, 3, nullptr},
      {"only the input set", 3, 0, nullptr, nullptr, false, false, true, 0, nullptr},
      {"output string only", 0, 0, nullptr, "s", false, true, false, 0, nullptr},
      {"equal strings kept", 0, 0, "s", "s", false, true, false, 0, "s"},
      {"different integers cleared", 2, 3, nullptr, "s", false, true, false, 0, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    merge_pair m;
    if (r.refuse) merge_pair::refuse_at() = 0;
    // References to the slots themselves, so `oa` shows what the merge did to the output without
    // another lookup.
    elf_obj_attr &ia = elf_known_obj_attributes_of(m.in.get(), elf_attr_vendor_proc)[40];
    elf_obj_attr &oa = elf_known_obj_attributes_of(m.out.get(), elf_attr_vendor_proc)[40];
    ia = {1, r.in_value, r.in_string ? zorv_elf_obj_attr_strdup(m.in.get(), r.in_string) : nullptr};
    oa = {1, r.out_value,
          r.out_string ? zorv_elf_obj_attr_strdup(m.out.get(), r.out_string) : nullptr};
    EXPECT_EQ(_zorv_elf_merge_unknown_attribute_low(m.in.get(), m.out.get(), 40), !r.refuse);
    std::vector<std::pair<zorv *, int>> want;
    if (r.ask_out) want.emplace_back(m.out.get(), 40);
    if (r.ask_in) want.emplace_back(m.in.get(), 40);
    EXPECT_EQ(merge_pair::calls(), want);
    EXPECT_EQ(oa.value, r.value_after);
    EXPECT_EQ(string_of(oa), r.string_after ? r.string_after : "<none>");
  }
}

TEST(ElfAttributes, UnknownListKeepsOnlyTagsBothFilesAgreeOn) {
  merge_pair m;
  zorv *i = m.in.get();
  zorv *o = m.out.get();
  zorv_elf_add_obj_attr_int(i, elf_attr_vendor_proc, 100, 1);
  zorv_elf_add_obj_attr_int(i, elf_attr_vendor_proc, 120, 1);
  zorv_elf_add_obj_attr_int(i, elf_attr_vendor_proc, 130, 5);
  zorv_elf_add_obj_attr_int(o, elf_attr_vendor_proc, 90, 1);
  zorv_elf_add_obj_attr_int(o, elf_attr_vendor_proc, 100, 1);
  zorv_elf_add_obj_attr_int(o, elf_attr_vendor_proc, 120, 2);
  zorv_elf_add_obj_attr_string(i, elf_attr_vendor_proc, 141, "a");
  zorv_elf_add_obj_attr_string(o, elf_attr_vendor_proc, 141, "a");
  zorv_elf_add_obj_attr_string(i, elf_attr_vendor_proc, 143, "a");
  zorv_elf_add_obj_attr_string(o, elf_attr_vendor_proc, 143, "b");

  EXPECT_TRUE(_zorv_elf_merge_unknown_attribute_list(i, o));
  // The two lists are walked together in tag order, one call per tag. Where the output has the
  // tag, it is the file asked; 130 exists just in the input, so the input is asked.
  std::vector<std::pair<zorv *, int>> want = {{o, 90},  {o, 100}, {o, 120},
                                              {i, 130}, {o, 141}, {o, 143}};
  EXPECT_EQ(merge_pair::calls(), want);
  // Kept are 100, with equal integers, and 141, with equal strings; its 0 is the unused integer.
  // Tag 90 is in the output alone, and 120 and 143 differ, so they are removed. Tag 130 is not
  // added from the input.
  EXPECT_EQ(list_of(o, elf_attr_vendor_proc),
            (std::vector<std::pair<uint32_t, uint32_t>>{{100, 1}, {141, 0}}));
  // The input's five entries (100, 120, 130, 141 and 143) must survive, since the merge changes
  // just the output's list.
  EXPECT_EQ(list_of(i, elf_attr_vendor_proc).size(), 5u);
}

TEST(ElfAttributes, UnknownListStopsReportingOnceRefused) {
  merge_pair m;
  // Refuses the second call, counted from 0. It is set after the pair is made because the
  // constructor resets it.
  merge_pair::refuse_at() = 1;
  zorv *i = m.in.get();
  zorv *o = m.out.get();
  for (unsigned tag : {100u, 110u, 120u})
    zorv_elf_add_obj_attr_int(o, elf_attr_vendor_proc, tag, 1);
  EXPECT_FALSE(_zorv_elf_merge_unknown_attribute_list(i, o));
  // Tag 110 is refused, so the hook is not called for 120. The refusal also has to stay in the
  // result and not be lost as the walk goes on.
  std::vector<std::pair<zorv *, int>> want = {{o, 100}, {o, 110}};
  EXPECT_EQ(merge_pair::calls(), want);
}
