// RISC-V core notes: the process-status and process-information notes read
// into the core data (with the register pseudo-sections), and written.
#include "objfile/riscv/elfnn-riscv-link.h"

#include "objfile/core/opncls.h"
#include "tests/unit/objfile/elf/elf_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace elf_fixture;

// A core file of a RISC-V target, opened for writing so it has core data.
struct core_file {
  // The directory is declared before the handle, so it is destroyed after it, and the core file's
  // place outlives the object opened in it.
  temp_dir dir;
  file_handle file;
  explicit core_file(const char *target) {
    file.reset(zorv_openw(dir.path("core").c_str(), target));
    EXPECT_NE(file, nullptr);
    EXPECT_TRUE(zorv_set_format(file.get(), zorv_core));
    EXPECT_NE(elf_tdata(file.get())->core, nullptr);
  }
  // release() empties the handle before the close, so the handle's own destructor finds nothing
  // left to close a second time.
  ~core_file() { zorv_close_all_done(file.release()); }
  zorv *get() const { return file.get(); }
};

// A note over `desc`, as the note reader hands it over.
Elf_Internal_Note note_of(std::vector<char> &desc, uint64_t type, file_ptr descpos) {
  // Fields not set below stay zero. The note borrows its bytes: descdata points into desc, so the
  // vector must outlive the note and must not be resized meanwhile. namesz is 5 because it counts
  // the NUL of "CORE".
  Elf_Internal_Note n{};
  n.namesz = 5;
  n.descsz = desc.size();
  n.type = type;
  n.namedata = const_cast<char *>("CORE");
  n.descdata = desc.data();
  n.descpos = descpos;
  return n;
}

// Sizes and offsets are in bytes, the offsets from the start of the descriptor. The register block
// is 32 words, so 256 bytes for 64-bit and 128 for 32-bit targets.
struct layout_case {
  const char *target;
  size_t prstatus_size;
  size_t pid_offset;
  size_t reg_offset;
  size_t reg_size;
  size_t psinfo_size;
  size_t psinfo_pid;
  size_t fname;
  size_t psargs;
};

// Both byte orders of a word size share one layout; listing them apart makes a reader that ignores
// the target's byte order fail.
const layout_case layouts[] = {
    {"elf64-littleriscv", 376, 32, 112, 256, 136, 24, 40, 56},
    {"elf64-bigriscv", 376, 32, 112, 256, 136, 24, 40, 56},
    {"elf32-littleriscv", 204, 24, 72, 128, 128, 16, 32, 48},
    {"elf32-bigriscv", 204, 24, 72, 128, 128, 16, 32, 48},
};

TEST(RiscvCore, ProcessStatus) {
  for (const layout_case &c : layouts) {
    SCOPED_TRACE(c.target);
    core_file core(c.target);
    zorv *zfile = core.get();
    std::vector<char> desc(c.prstatus_size, 0);
    // The signal is a 16-bit field at offset 12 in both word sizes, so it has no column in the
    // table. The put functions store in the target's byte order.
    zorv_put_16(zfile, 11, desc.data() + 12);
    zorv_put_32(zfile, 4242, desc.data() + c.pid_offset);
    // A descriptor position other than zero shows that the section position is the sum of both
    // parts: 0x400 + 112 = 0x470 for 64-bit.
    Elf_Internal_Note n = note_of(desc, 1, 0x400);
    ASSERT_TRUE(riscv_elf_grok_prstatus(zfile, &n));
    elf_core_data *data = elf_tdata(zfile)->core;
    EXPECT_EQ(data->signal, 11);
    EXPECT_EQ(data->lwpid, 4242);
    // The registers, for this thread and as the plain name.
    for (const char *name : {".reg/4242", ".reg"}) {
      asection *reg = zorv_get_section_by_name(zfile, name);
      ASSERT_NE(reg, nullptr) << name;
      EXPECT_EQ(reg->size, c.reg_size);
      EXPECT_EQ(reg->filepos, file_ptr(0x400 + c.reg_offset));
    }
  }
}

TEST(RiscvCore, OtherSizesAreNotRecognised) {
  // The sizes are the other word size's layout, or one byte too many (377). The flag picks the
  // reader, and with it note type 1 or 3.
  struct size_case {
    const char *target;
    size_t size;
    bool prstatus;
  } cases[] = {
      {"elf64-littleriscv", 204, true},  {"elf64-littleriscv", 377, true},
      {"elf32-littleriscv", 376, true},  {"elf64-littleriscv", 128, false},
      {"elf32-littleriscv", 136, false},
  };
  for (const size_case &c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.size));
    core_file core(c.target);
    std::vector<char> desc(c.size, 0);
    Elf_Internal_Note n = note_of(desc, c.prstatus ? 1 : 3, 0);
    EXPECT_FALSE(c.prstatus ? riscv_elf_grok_prstatus(core.get(), &n)
                            : riscv_elf_grok_psinfo(core.get(), &n));
    EXPECT_EQ(zorv_get_section_by_name(core.get(), ".reg"), nullptr);
  }
}

TEST(RiscvCore, ProcessInformation) {
  // One trailing space is dropped and no more: two spaces leave one. The empty string has no last
  // character to look at and must stay empty.
  struct info_case {
    const char *psargs;
    const char *command;
  } cases[] = {
      {"ls -l ", "ls -l"},
      {"ls -l  ", "ls -l "},
      {"ls", "ls"},
      {"", ""},
  };
  for (const layout_case &l : layouts) {
    for (const info_case &c : cases) {
      SCOPED_TRACE(std::string(l.target) + " '" + c.psargs + "'");
      core_file core(l.target);
      zorv *zfile = core.get();
      std::vector<char> desc(l.psinfo_size, 0);
      zorv_put_32(zfile, 77, desc.data() + l.psinfo_pid);
      // A program name of exactly 16 bytes has no NUL in the note.
      std::memcpy(desc.data() + l.fname, "a-program-name-x", 16);
      std::strcpy(desc.data() + l.psargs, c.psargs);
      Elf_Internal_Note n = note_of(desc, 3, 0);
      ASSERT_TRUE(riscv_elf_grok_psinfo(zfile, &n));
      elf_core_data *data = elf_tdata(zfile)->core;
      EXPECT_EQ(data->pid, 77);
      // The name field ends where the arguments begin (40 + 16 = 56, or 32 + 16 = 48), so a copy
      // not bounded at 16 bytes would run on into psargs.
      EXPECT_STREQ(data->program, "a-program-name-x");
      EXPECT_STREQ(data->command, c.command);
    }
  }
}

TEST(RiscvCore, WrittenNotesReadBack) {
  for (const layout_case &l : layouts) {
    SCOPED_TRACE(l.target);
    core_file core(l.target);
    zorv *zfile = core.get();
    // The factor 7 is odd, so up to 256 consecutive bytes all differ and a shifted or partial copy
    // cannot compare equal.
    std::vector<unsigned char> regs(l.reg_size);
    for (size_t i = 0; i < regs.size(); i++)
      regs[i] = static_cast<unsigned char>(i * 7);

    int size = 0;
    // A null buffer with size 0 starts a new one. Each later call appends and may return another
    // pointer, so the test keeps the offset `before` rather than a pointer.
    char *buf = riscv_elf_write_core_note(zfile, nullptr, &size, 3, "a-very-long-program-name",
                                          "prog --flag arg");
    ASSERT_NE(buf, nullptr);
    // 12 bytes of header, "CORE\0" padded to 8, the descriptor.
    ASSERT_EQ(size_t(size), 12 + 8 + l.psinfo_size);
    int before = size;
    buf = riscv_elf_write_core_note(zfile, buf, &size, 1, 1234L, 6, regs.data());
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(size_t(size - before), 12 + 8 + ((l.prstatus_size + 3) & ~size_t(3)));

    // The first note: sizes, type, owner, the cut program name.
    EXPECT_EQ(zorv_get_32(zfile, buf), 5u);
    EXPECT_EQ(zorv_get_32(zfile, buf + 4), l.psinfo_size);
    EXPECT_EQ(zorv_get_32(zfile, buf + 8), 3u);
    EXPECT_EQ(std::memcmp(buf + 12, "CORE\0\0\0\0", 8), 0);
    char *desc = buf + 20;
    // The 16 bytes are all used by the cut name, with no NUL among them, so the string is built
    // with an explicit length.
    EXPECT_EQ(std::string(desc + l.fname, 16), "a-very-long-prog");
    EXPECT_STREQ(desc + l.psargs, "prog --flag arg");
    std::vector<char> info(desc, desc + l.psinfo_size);
    Elf_Internal_Note in = note_of(info, 3, 0);
    ASSERT_TRUE(riscv_elf_grok_psinfo(zfile, &in));
    EXPECT_STREQ(elf_tdata(zfile)->core->program, "a-very-long-prog");
    EXPECT_STREQ(elf_tdata(zfile)->core->command, "prog --flag arg");

    // The second note reads back.
    char *second = buf + before;
    EXPECT_EQ(zorv_get_32(zfile, second + 8), 1u);
    std::vector<char> status(second + 20, second + 20 + l.prstatus_size);
    Elf_Internal_Note n = note_of(status, 1, 0);
    ASSERT_TRUE(riscv_elf_grok_prstatus(zfile, &n));
    EXPECT_EQ(elf_tdata(zfile)->core->signal, 6);
    EXPECT_EQ(elf_tdata(zfile)->core->lwpid, 1234);
    EXPECT_EQ(std::memcmp(status.data() + l.reg_offset, regs.data(), l.reg_size), 0);

    // Other note types are not written.
    int unchanged = size;
    // A null return here neither frees nor grows the buffer, so buf is still owned by the test and
    // is freed below.
    EXPECT_EQ(riscv_elf_write_core_note(zfile, buf, &unchanged, 4), nullptr);
    EXPECT_EQ(unchanged, size);
    std::free(buf);
  }
}

} // namespace
