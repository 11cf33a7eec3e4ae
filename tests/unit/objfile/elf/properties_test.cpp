// Property notes: reading ".note.gnu.property" of real objects of both
// classes, merging the inputs' lists with the map lines the merge prints, and
// the bytes of the written note.
#include "objfile/elf/elf-properties.h"

#include "elf_fixture.h"
#include "objfile/core/libzorv.h"
#include "objfile/core/linker.h"
#include "objfile/core/section.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdarg>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace elf_fixture;

// One raw property of a hand-written note: type, the data size the note
// claims, and the data words (written as .word, or .quad when `quad`).
struct raw_property {
  uint32_t type;
  // Written into the note as given and not derived from the words, so a case can claim 0x100 bytes
  // of data and supply none. The computed descriptor size counts this value too.
  uint32_t datasz;
  std::vector<uint64_t> words;
  bool quad = false;
};

// Assembles an object whose ".note.gnu.property" holds one note per entry
// of `notes`, padded for the class; `descsz` overrides the computed size.
std::string assemble(const temp_dir &dir, const std::string &name, int bits,
                     const std::vector<std::vector<raw_property>> &notes, long descsz = -1) {
  // The class sets the unit that property data is padded to: 4 bytes of data take 8 in a 64-bit
  // note and 4 in a 32-bit one.
  unsigned align = bits == 64 ? 8 : 4;
  std::ostringstream s;
  s << ".text\nnop\n";
  if (!notes.empty())
    s << ".section .note.gnu.property,\"a\",@note\n.p2align " << (bits == 64 ? 3 : 2) << "\n";
  for (const auto &note : notes) {
    // Each property adds 8 bytes for its type and data size, plus its padded data. One 4-byte
    // property gives 8 + 8 = 16 in a 64-bit note and 8 + 4 = 12 in a 32-bit one.
    size_t size = 0;
    for (const raw_property &p : note)
      size += 8 + (p.datasz + align - 1) / align * align;
    // The 16-byte note header: name size 4, descriptor size, note type 5 and the name with its
    // NUL. An override goes into every note of the file while the bytes after it stay the same, so
    // the header can contradict what follows.
    s << ".word 4\n.word " << (descsz >= 0 ? size_t(descsz) : size)
      << "\n.word 5\n.asciz \"GNU\"\n";
    for (const raw_property &p : note) {
      s << ".word " << p.type << "\n.word " << p.datasz << "\n";
      for (uint64_t w : p.words)
        s << (p.quad ? ".quad " : ".word ") << w << "\n";
      // Aligning after each property, and not just at the end of the note, keeps the emitted bytes
      // in step with the size added up above.
      s << ".p2align " << (bits == 64 ? 3 : 2) << "\n";
    }
  }
  std::string src = dir.write(name + ".s", s.str());
  std::string obj = dir.path(name + ".o");
  command_result r = run("llvm-mc-19 -triple=riscv" + std::to_string(bits) + " -filetype=obj " +
                         src + " -o " + obj + " 2>&1");
  // Recorded with EXPECT because ASSERT needs a function that returns void. The output includes
  // the assembler's stderr, and the source is printed after it.
  EXPECT_EQ(r.status, 0) << r.output << s.str();
  return obj;
}

// Flattens the list in its linked order, so a comparison with the result checks the order too. It
// ignores pr_kind: an entry marked as removed but still linked would show up here.
std::vector<std::pair<uint32_t, uint64_t>> property_values(zorv *zfile) {
  std::vector<std::pair<uint32_t, uint64_t>> v;
  for (elf_property_list *p = elf_tdata(zfile)->properties; p != nullptr; p = p->next)
    v.emplace_back(p->property.pr_type, p->property.number);
  return v;
}

using values = std::vector<std::pair<uint32_t, uint64_t>>;

// Opening the object is enough to fill the property list, so each case writes an object, opens it
// and compares both the list and the messages the open produced.
TEST(ElfProperties, ReadsNotesOfBothClasses) {
  struct read_case {
    const char *what;
    int bits;
    std::vector<std::vector<raw_property>> notes;
    long descsz;
    // Given in list order, which need not be the order in the note. The two-note case supplies
    // 0xb0008001 first but expects 0xb0000002 ahead of it, and the values 1 and 4 of the repeated
    // type combine to 5.
    values expected;
    std::vector<std::string> messages;
  };
  // In the oversized-data case the first property fills 16 of the 24 bytes and the type and size
  // of the second fill the other 8, so nothing remains for the claimed 0x100. The good first
  // property is lost with it. Unsupported types behave differently: they are skipped one by one,
  // and the 0xb0000001 between them stays.
  const std::vector<read_case> cases = {
      {"every kind, 64-bit padding",
       64,
       {{{1, 8, {0x12345678}, true},
         {2, 0, {}},
         {3, 0, {}},
         {0xb0000001, 4, {3}},
         {0xb0008000, 4, {1}}}},
       -1,
       {{1, 0x12345678}, {2, 0}, {3, 0}, {0xb0000001, 3}, {0xb0008000, 1}},
       {}},
      {"every kind, 32-bit",
       32,
       {{{1, 4, {0x4000}}, {0xb0000001, 4, {5}}, {0xb0008002, 4, {2}}}},
       -1,
       {{1, 0x4000}, {0xb0000001, 5}, {0xb0008002, 2}},
       {}},
      {"two notes of one file combine",
       64,
       {{{0xb0008001, 4, {1}}}, {{0xb0008001, 4, {4}}, {0xb0000002, 4, {6}}}},
       -1,
       {{0xb0000002, 6}, {0xb0008001, 5}},
       {}},
      {"descriptor not a multiple of 8",
       64,
       {{{0xb0000001, 4, {3}}}},
       12,
       {},
       {"warning: a.o: corrupt GNU_PROPERTY_TYPE (5) size: 0xc"}},
      {"data larger than what remains drops the list",
       64,
       {{{0xb0000001, 4, {3}}, {0xb0008000, 0x100, {}}}},
       24,
       {},
       {"warning: a.o: corrupt GNU_PROPERTY_TYPE (5) type (0xb0008000) datasz: 0x100"}},
      {"a 4-byte stack size in a 64-bit note",
       64,
       {{{1, 4, {0x10}}}},
       -1,
       {},
       {"warning: a.o: corrupt stack size: 0x4"}},
      {"an 8-byte AND property",
       64,
       {{{0xb0000001, 8, {1}, true}}},
       -1,
       {},
       {"error: a.o: <corrupt property (0xb0000001) size: 0x8>"}},
      {"memory seal with data",
       32,
       {{{3, 4, {1}}}},
       -1,
       {},
       {"warning: a.o: corrupt memory sealing size: 0x4"}},
      {"no copy on protected with data",
       32,
       {{{2, 4, {1}}}},
       -1,
       {},
       {"warning: a.o: corrupt no copy on protected size: 0x4"}},
      {"unknown and processor types are skipped with a warning",
       64,
       {{{0x10, 0, {}}, {0xb0000001, 4, {1}}, {0xc0000002, 4, {1}}, {0xe0000000, 0, {}}}},
       -1,
       {{0xb0000001, 1}},
       {"warning: a.o: unsupported GNU_PROPERTY_TYPE (5) type: 0x10",
        "warning: a.o: unsupported GNU_PROPERTY_TYPE (5) type: 0xc0000002",
        "warning: a.o: unsupported GNU_PROPERTY_TYPE (5) type: 0xe0000000"}},
  };
  temp_dir dir;
  for (const read_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every case overwrites the same a.s and a.o. The previous handle went out of scope at the end
    // of its loop pass, so no open file depends on the old contents.
    std::string path = assemble(dir, "a", c.bits, c.notes, c.descsz);
    // The capture has to exist before the open, since the notes are parsed, and complained about,
    // while the file is being opened.
    message_capture messages;
    file_handle f = open_object(path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(property_values(f.get()), c.expected);
    std::vector<std::string> seen;
    for (std::string m : messages.messages()) {
      size_t at = m.find(path);
      // Erases all of the path but its last 3 characters, the length of "a.o", so the expected
      // texts do not depend on the temporary directory.
      if (at != std::string::npos) m.replace(at, path.size() - 3, "");
      seen.push_back(m);
    }
    EXPECT_EQ(seen, c.messages);
  }
}

// Bit 0 of 0xb0008000 sets both marks on the file, while property 2, which has no data, sets just
// no_copy_on_protected. Both marks are set by the open itself.
TEST(ElfProperties, NeededBitMarksTheFile) {
  temp_dir dir;
  file_handle f = open_object(assemble(dir, "a", 64, {{{0xb0008000, 4, {1}}}}));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(elf_tdata(f.get())->indirect_extern_access, 1u);
  EXPECT_EQ(elf_tdata(f.get())->no_copy_on_protected, 1u);
  file_handle g = open_object(assemble(dir, "b", 64, {{{2, 0, {}}}}));
  EXPECT_EQ(elf_tdata(g.get())->indirect_extern_access, 0u);
  EXPECT_EQ(elf_tdata(g.get())->no_copy_on_protected, 1u);
}

// ---------------------------------------------------------------------------
// Merging

// The front end's printf directives that the merge uses.
std::string format_link_message(const char *format, va_list ap) {
  std::string out;
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    // Steps from the percent sign to the letter that selects the conversion.
    ++p;
    char buf[64];
    // The arguments have no type information of their own, so a case has to take exactly the one
    // its directive was passed. Taking too few or the wrong type would garble every later value in
    // the same message.
    switch (*p) {
    case 'W':
    case 'v':
      snprintf(buf, sizeof buf, *p == 'W' ? "0x%" PRIx64 : "%" PRIx64, va_arg(ap, zorv_vma));
      out += buf;
      break;
    // Takes a descriptor and prints just the last component of its file name, so the expected map
    // text can say a0.o wherever the temporary directory is.
    case 'p':
      ++p; // 'B'
      out += std::filesystem::path(zorv_get_filename(va_arg(ap, zorv *))).filename().string();
      break;
    case 'F':
      out += "<fatal>";
      break;
    case 'P':
      out += "qk";
      break;
    // Takes no argument and prints the letter itself, which turns a doubled percent sign into a
    // single one.
    default:
      out += *p;
    }
  }
  return out;
}

// The callbacks are plain function pointers without a context argument, so the text they collect
// lives in a static. It grows across merges until the test clears it.
std::string &map_text() {
  static std::string text;
  return text;
}
void test_map_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  map_text() += format_link_message(format, ap);
  va_end(ap);
}
// Turns any error or information message into a test failure: the merges of the table are expected
// to speak through map_printf alone. ADD_FAILURE does not return, so va_end is still reached.
void test_error_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  ADD_FAILURE() << format_link_message(format, ap);
  va_end(ap);
}

// Callbacks that are not set here stay null, so a merge that starts to use another one needs it
// added.
const zorv_link_callbacks callbacks = [] {
  zorv_link_callbacks cb{};
  cb.map_printf = test_map_printf;
  cb.error_printf = test_error_printf;
  cb.info_printf = test_error_printf;
  return cb;
}();

// The defaults describe a link that asks for nothing, so a case names just the setting it is
// about.
struct merge_setting {
  int64_t stacksize = 0;
  bool memory_seal = false;
  // Has three states: 1 asks for the bit, 0 clears it from the merged property, and -1 leaves the
  // inputs' value alone.
  int32_t indirect_extern_access = -1;
  bool map_file_wanted = true;
};

struct merge_case {
  const char *what;
  int bits;
  // Input i is assembled as "a" followed by i, which is how the map lines name it.
  std::vector<std::vector<raw_property>> inputs; // one note per input; empty: no note
  merge_setting setting;
  // The input whose list and section carry the merged result, or -1 when no property survives and
  // the merge returns null.
  int holder; // index of the input, -1 none
  values merged;
  // The whole map text, heading included. The heading is expected even when no property changed,
  // but not when neither the inputs nor the link bring in a property.
  std::string map;
};

TEST(ElfProperties, MergeTable) {
  const uint32_t AND = 0xb0000001, OR = 0xb0008001;
  const std::string head = "\nMerging program properties\n\n";
  // AND values intersect, 3 & 1 = 1, and the property goes away when the result is 0, as in 2 & 1,
  // or when one input lacks it. OR values unite, 1 | 2 = 3, and an input without the property does
  // not remove it. A cleared 0xb0008000 differs from a removed one: it stays in the list with the
  // value 0.
  const std::vector<merge_case> cases = {
      {"AND of two inputs",
       64,
       {{{AND, 4, {3}}}, {{AND, 4, {1}}}},
       {},
       0,
       {{AND, 1}},
       head + "Updated property 0xb0000001 (0x1) to merge a0.o (0x3) and a1.o (0x1)\n"},
      {"an input without the note removes an AND property",
       64,
       {{{AND, 4, {3}}}, {{AND, 4, {1}}}, {}},
       {},
       -1,
       {},
       head + "Updated property 0xb0000001 (0x1) to merge a0.o (0x3) and a1.o (0x1)\n"
              "Removed property 0xb0000001 to merge a0.o (0x1) and a2.o (not found)\n"},
      {"an AND that comes to 0 is removed",
       32,
       {{{AND, 4, {2}}, {OR, 4, {1}}}, {{AND, 4, {1}}}},
       {},
       0,
       {{OR, 1}},
       head + "Removed property 0xb0000001 to merge a0.o (0x2) and a1.o (0x1)\n"},
      {"an AND only a later input has is dropped",
       64,
       {{{OR, 4, {1}}}, {{AND, 4, {1}}, {OR, 4, {2}}}},
       {},
       0,
       {{OR, 3}},
       head + "Updated property 0xb0008001 (0x3) to merge a0.o (0x1) and a1.o (0x2)\n"
              "Removed property 0xb0000001 to merge a0.o (not found) and a1.o (0x1)\n"},
      {"OR of two inputs, and an OR of one input is kept",
       64,
       {{{OR, 4, {1}}}, {{OR, 4, {2}}, {0xb0008002, 4, {8}}}},
       {},
       0,
       {{OR, 3}, {0xb0008002, 8}},
       head + "Updated property 0xb0008001 (0x3) to merge a0.o (0x1) and a1.o (0x2)\n"},
      {"stack sizes take the largest",
       64,
       {{{1, 8, {0x1000}, true}}, {{1, 8, {0x8000}, true}}},
       {},
       0,
       {{1, 0x8000}},
       head + "Updated property 0x1 (0x8000) to merge a0.o (0x1000) and a1.o (0x8000)\n"},
      {"a link stack size raises it",
       32,
       {{{1, 4, {0x1000}}}},
       {.stacksize = 0x10000},
       0,
       {{1, 0x10000}},
       head},
      {"a smaller link stack size leaves it",
       32,
       {{{1, 4, {0x1000}}}},
       {.stacksize = 0x100},
       0,
       {{1, 0x1000}},
       head},
      {"memory sealing with no input notes goes to the last input",
       64,
       {{}, {}},
       {.memory_seal = true},
       1,
       {{3, 0}},
       head},
      {"memory sealing not asked for is dropped",
       64,
       {{{3, 0, {}}, {OR, 4, {1}}}},
       {},
       0,
       {{OR, 1}},
       head},
      {"indirect extern access asked for by the link",
       64,
       {{}},
       {.indirect_extern_access = 1},
       0,
       {{0xb0008000, 1}},
       head},
      {"indirect extern access turned off clears the bit",
       64,
       {{{0xb0008000, 4, {1}}}},
       {.indirect_extern_access = 0},
       0,
       {{0xb0008000, 0}},
       head},
      {"no properties anywhere", 64, {{}, {}}, {}, -1, {}, ""},
      {"removals are not mapped without a map file",
       64,
       {{{AND, 4, {3}}}, {}},
       {.map_file_wanted = false},
       -1,
       {},
       head},
  };
  temp_dir dir;
  for (const merge_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<file_handle> inputs;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      std::vector<std::vector<raw_property>> notes;
      // An input without properties gets no note section at all, rather than a note with an empty
      // descriptor.
      if (!c.inputs[i].empty()) notes.push_back(c.inputs[i]);
      inputs.push_back(open_object(assemble(dir, "a" + std::to_string(i), c.bits, notes)));
      ASSERT_NE(inputs.back(), nullptr);
    }
    // The merge walks the inputs through link.next. The handles in the vector keep owning the
    // files, so they have to outlive the merge.
    for (size_t i = 0; i + 1 < inputs.size(); ++i)
      inputs[i]->link.next = inputs[i + 1].get();
    file_handle output = open_object(assemble(dir, "out", c.bits, {}));

    zorv_link_info info{};
    info.callbacks = &callbacks;
    info.output_zorv = output.get();
    info.input_zorvs = inputs.front().get();
    info.stacksize = c.setting.stacksize;
    info.memory_seal = c.setting.memory_seal;
    info.indirect_extern_access = c.setting.indirect_extern_access;
    info.extern_protected_data = -1;
    info.map_file_wanted = c.setting.map_file_wanted;
    // The collected text is shared by all cases, so what the previous merge printed has to go
    // first.
    map_text().clear();

    zorv *holder = _zorv_elf_link_prepare_gnu_properties(&info);
    EXPECT_EQ(holder, c.holder < 0 ? nullptr : inputs[size_t(c.holder)].get());
    EXPECT_EQ(map_text(), c.map);
    // Without a holder there is no merged list and no written note to look at.
    if (holder == nullptr) continue;
    EXPECT_EQ(property_values(holder), c.merged);

    // The note written for the holder's section says the same.
    asection *sec = zorv_get_section_by_name(holder, ".note.gnu.property");
    // For the memory sealing case the last input was assembled without a note, so finding the
    // section here also shows that the merge created it.
    ASSERT_NE(sec, nullptr);
    const zorv_byte *note = elf_section_data_of(sec)->this_hdr.contents;
    ASSERT_NE(note, nullptr);
    unsigned align = c.bits == 64 ? 8 : 4;
    // The word at 4 is the descriptor size, which leaves out the 16 header bytes that the section
    // size includes.
    EXPECT_EQ(zorv_get_32(holder, note + 4), sec->size - 16);
    size_t at = 16;
    for (const auto &[type, value] : c.merged) {
      EXPECT_EQ(zorv_get_32(holder, note + at), type);
      uint64_t datasz = zorv_get_32(holder, note + at + 4);
      // The width comes from the note itself: 8 for a 64-bit stack size, 4 for the AND and OR
      // properties. Memory sealing has size 0 and therefore no value to compare.
      if (datasz == 8) EXPECT_EQ(zorv_get_64(holder, note + at + 8), value);
      if (datasz == 4) EXPECT_EQ(zorv_get_32(holder, note + at + 8), value);
      // Steps over the 8 header bytes and the padded data. An AND property moves the offset by 16
      // in a 64-bit note and by 12 in a 32-bit one.
      at += 8 + (datasz + align - 1) / align * align;
    }
    // Ending exactly at the section size rules out an extra entry or leftover bytes after the
    // merged list.
    EXPECT_EQ(at, sec->size);
    // Every other input's note is left out of the output.
    for (const file_handle &in : inputs) {
      asection *other = zorv_get_section_by_name(in.get(), ".note.gnu.property");
      if (in.get() != holder && other != nullptr)
        EXPECT_EQ(other->output_section, zorv_abs_section_ptr);
    }
  }
}

// The bytes of a written note: entries padded to 8 bytes in a 64-bit note
// (an AND property takes 16), to 4 in a 32-bit one; the stack size as wide
// as the class's words; removed entries left out.
TEST(ElfProperties, WritesPaddedNotes) {
  temp_dir dir;
  for (int bits : {64, 32}) {
    SCOPED_TRACE(bits);
    file_handle f = open_object(assemble(dir, "w", bits,
                                         {{{1, bits / 8u, {0x2000}, bits == 64},
                                           {3, 0, {}},
                                           {0xb0000001, 4, {0x11}},
                                           {0xb0000002, 4, {0x22}}}}));
    ASSERT_NE(f, nullptr);
    // Drop one: it is not written.
    elf_tdata(f.get())->properties->next->next->next->property.pr_kind = property_remove;
    // The list keeps its head, since the entry marked above is the fourth and stays linked.
    // Leaving it out is up to the size computation and the writer, which have to agree on it.
    elf_property_list *list = elf_tdata(f.get())->properties;
    zorv_size_type size = _zorv_elf_converted_property_size(f.get(), f.get());
    std::vector<uint8_t> expected;
    // Appends in little-endian order by shifting, so the expected bytes do not depend on the host.
    auto word = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i)
        expected.push_back(uint8_t(v >> (8 * i)));
    };
    word(4);
    // For 64 bits, 16 for the stack size, 8 for the seal and 16 for the AND property make 40. For
    // 32 bits it is 12 + 8 + 12 = 32. The dropped property is not counted.
    word(bits == 64 ? 40 : 32);
    word(5);
    word(0x00554e47); // "GNU\0"
    word(1);
    word(bits / 8);
    word(0x2000);
    // The upper half of the 8-byte stack size.
    if (bits == 64) word(0);
    word(3);
    word(0);
    word(0xb0000001);
    word(4);
    word(0x11);
    // Padding after the 4 data bytes, which the writer has to set to zero.
    if (bits == 64) word(0);
    ASSERT_EQ(size, expected.size());
    // The fill value makes any byte that the writer leaves untouched, padding included, differ
    // from the expected zero.
    std::vector<uint8_t> buf(size, 0xee);
    zorv_link_info info{};
    elf_write_gnu_properties(&info, f.get(), buf.data(), list, unsigned(size), bits / 8);
    EXPECT_EQ(buf, expected);
    EXPECT_EQ(info.needed_1_location, nullptr);
  }
}

// A note rewritten for the other class: the size follows the output's
// alignment and the stack size changes width.
TEST(ElfProperties, ConvertsBetweenClasses) {
  temp_dir dir;
  file_handle in64 =
      open_object(assemble(dir, "c64", 64, {{{1, 8, {0x3000}, true}, {0xb0008000, 4, {1}}}}));
  file_handle in32 =
      open_object(assemble(dir, "c32", 32, {{{1, 4, {0x3000}}, {0xb0008000, 4, {1}}}}));
  ASSERT_NE(in64, nullptr);
  ASSERT_NE(in32, nullptr);
  // The first argument supplies the properties and the second the class to size them for. In 32
  // bits the stack size takes 8 + 4 and the other property 8 + 4. In 64 bits each takes 16, one
  // with 8 bytes of data and one with 4 bytes padded to 8.
  EXPECT_EQ(_zorv_elf_converted_property_size(in64.get(), in32.get()), 16u + 12 + 12);
  EXPECT_EQ(_zorv_elf_converted_property_size(in32.get(), in64.get()), 16u + 16 + 16);

  asection *isec = zorv_get_section_by_name(in32.get(), ".note.gnu.property");
  ASSERT_NE(isec, nullptr);
  asection *osec = zorv_get_section_by_name(in64.get(), ".note.gnu.property");
  // The conversion looks at the output section for the room available, so both the link and a size
  // of 48 have to be in place before the call.
  isec->output_section = osec;
  osec->size = 48;
  // The buffer has to come from malloc, because the conversion gets its address and may replace
  // it: the 32-bit note has 40 bytes and the converted one 48. It is left unfilled, as the
  // expected values come from the property list.
  auto *buf = static_cast<zorv_byte *>(malloc(isec->size));
  zorv_size_type size = isec->size;
  ASSERT_TRUE(_zorv_elf_convert_property_contents(in32.get(), isec, in64.get(), &buf, &size));
  EXPECT_EQ(size, 48u);
  EXPECT_EQ(osec->alignment_power, 3u);
  // The descriptor size, 48 less the 16-byte header. The next check, at 16 + 4, reads the data
  // size of the stack property, now 8 where the input had 4.
  EXPECT_EQ(zorv_get_32(in64.get(), buf + 4), 32u);
  EXPECT_EQ(zorv_get_32(in64.get(), buf + 20), 8u);
  EXPECT_EQ(zorv_get_64(in64.get(), buf + 24), 0x3000u);
  EXPECT_EQ(zorv_get_32(in64.get(), buf + 32), 0xb0008000u);
  EXPECT_EQ(zorv_get_32(in64.get(), buf + 40), 1u);

  // An output section too small for the note is refused, not overrun.
  osec->size = 40;
  // Clears the error so that the value checked afterwards can only come from the refused
  // conversion.
  zorv_set_error(zorv_error_none);
  EXPECT_FALSE(_zorv_elf_convert_property_contents(in32.get(), isec, in64.get(), &buf, &size));
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  free(buf);
}

} // namespace
