// Core-file notes: the sections and core information that the readers make
// of the notes of a core file built with yaml2obj, the files they refuse,
// and the note writers' exact bytes.
#include "elf_fixture.h"

#include "objfile/elf/elf-core.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace elf_fixture;

// One note of the file that core_yaml describes. desc goes into the YAML as it stands, two hex
// digits for each descriptor byte; when it is empty no Desc line is written.
struct note {
  std::string owner;
  uint32_t type;
  std::string desc; // hex
};

// Little-endian hex of `value` in `bytes` bytes.
std::string le(uint64_t value, int bytes) {
  // Shifting by 8 * i takes the lowest byte first, so le(0x202, 4) gives "02020000". buf holds two
  // digits and the terminator. bytes must not exceed 8, or the shift would reach the width of
  // value.
  std::string out;
  char buf[3];
  for (int i = 0; i < bytes; ++i) {
    snprintf(buf, sizeof buf, "%02x", unsigned(value >> (8 * i)) & 0xff);
    out += buf;
  }
  return out;
}
// Counts descriptor bytes, not digits: zeros(8) is 16 characters. The sums in the tests can
// therefore be read as byte offsets.
std::string zeros(size_t bytes) {
  return std::string(2 * bytes, '0');
}
// Adds no terminating zero; callers pad with zeros() up to the next field. text("nb") is "6e62".
std::string text(const std::string &s) {
  std::string out;
  for (unsigned char c : s)
    out += le(c, 1);
  return out;
}

// Describes a little-endian 64-bit RISC-V core file with one note section inside one PT_NOTE
// segment. NoHeaders leaves out the section header table, so a reader has to reach the notes
// through the program header.
std::string core_yaml(const std::vector<note> &notes) {
  std::string y = R"(--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data:  ELFDATA2LSB
  Type:  ET_CORE
  Machine: EM_RISCV
Sections:
  - Type: SectionHeaderTable
    NoHeaders: true
  - Name: .note
    Type: SHT_NOTE
    AddressAlign: 4
    Notes:
)";
  // These entries continue the list opened by "Notes:", so their indentation must stay deeper than
  // that key. They keep the order of the vector, on which the per-thread expectations depend.
  for (const note &n : notes) {
    y += "      - Name: \"" + n.owner + "\"\n        Type: " + std::to_string(n.type) + "\n";
    if (!n.desc.empty()) y += "        Desc: " + n.desc + "\n";
  }
  y += R"(ProgramHeaders:
  - Type: PT_NOTE
    Align: 4
    FirstSec: .note
    LastSec: .note
)";
  return y;
}

// Gives each test a directory of its own. Every open() writes to the same name in it, c.core,
// which is also the name the expected messages carry.
class CoreNotes : public ::testing::Test {
protected:
  // The core file made of `notes`, or null when it cannot be read as one.
  file_handle open(const std::vector<note> &notes) {
    std::string path = dir_.write("c.core", from_yaml(dir_, core_yaml(notes)));
    file_handle f = open_for_reading(path);
    // Null covers both a file that does not open and one that is not accepted as a core file, so
    // tests that expect success print the last error.
    if (f == nullptr || !zorv_check_format(f.get(), zorv_core)) return nullptr;
    return f;
  }
  temp_dir dir_;
};

// Leaves out names that begin with "note". Names such as .note.linuxcore.file begin with a dot and
// stay in the result.
std::vector<std::string> section_names(zorv *zfile) {
  std::vector<std::string> names;
  for (asection *s = zfile->sections; s != nullptr; s = s->next)
    if (strncmp(s->name, "note", 4) != 0) names.push_back(s->name);
  return names;
}

// An owner such as NetBSD-CORE@42 sets the current thread, and the notes after it belong to that
// thread until @43 appears. A register note makes a section named after its thread; the first of
// its kind also makes one without the suffix.
TEST_F(CoreNotes, RegisterSetsPerThreadAndCurrent) {
  file_handle f = open({
      {"NetBSD-CORE@42", 24, zeros(8)},
      {"LINUX", 0x202, zeros(16)},
      {"CORE", 0x202, zeros(8)}, // not the owner of this type
      {"NetBSD-CORE@43", 24, zeros(8)},
      {"LINUX", 0x202, zeros(24)},
      {"GDB", 0x900, zeros(4)},
      {"LINUX", 0x900, zeros(4)}, // not the owner of this type
      {"XYZ", 0x46494c45, zeros(8)},
      {"LINUX", 2, zeros(12)},
  });
  ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
  zorv *zfile = f.get();
  // The order matters. Thread 43 adds no second plain .reg-xstate, the two notes with the wrong
  // owner leave no section, and the XYZ note is taken whatever its owner.
  std::vector<std::string> want = {".note.netbsdcore.lwpstatus/42",
                                   ".note.netbsdcore.lwpstatus",
                                   ".reg-xstate/42",
                                   ".reg-xstate",
                                   ".note.netbsdcore.lwpstatus/43",
                                   ".reg-xstate/43",
                                   ".reg-riscv-csr/43",
                                   ".reg-riscv-csr",
                                   ".note.linuxcore.file/43",
                                   ".note.linuxcore.file",
                                   ".reg2/43",
                                   ".reg2"};
  EXPECT_EQ(section_names(zfile), want);
  asection *plain = zorv_get_section_by_name(zfile, ".reg-xstate");
  asection *t43 = zorv_get_section_by_name(zfile, ".reg-xstate/43");
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(t43, nullptr);
  // The plain section stays with thread 42, whose note has 16 bytes; thread 43's has 24. The
  // refused CORE note would have shown up as 8.
  EXPECT_EQ(plain->size, 16u);
  EXPECT_EQ(t43->size, 24u);
  EXPECT_EQ(plain->flags, flagword(SEC_HAS_CONTENTS));
  EXPECT_EQ(plain->alignment_power, 2u);
  // The section's contents are the note's descriptor.
  EXPECT_NE(plain->filepos, t43->filepos);
}

TEST_F(CoreNotes, ProcessInformationAndAuxv) {
  // Signal at 8, process at 32, command at 72, and 104 bytes in all: 8 + 4 + 20 + 4 + 36 = 72.
  std::string openbsd = zeros(8) + le(11, 4) + zeros(20) + le(1234, 4) + zeros(36) +
                        text("cmd --flag") + zeros(104 - 72 - 10);
  // Signal at 8, process at 80, command at 124, and 156 bytes in all.
  std::string netbsd =
      zeros(8) + le(6, 4) + zeros(68) + le(77, 4) + zeros(40) + text("nb") + zeros(156 - 126);
  // A null command means that the record carries none and the check is skipped. In the QNX record
  // the process is the first word and the signal the two bytes at 14; in the win32 one the leading
  // 1 selects a process record, followed by process and signal.
  struct {
    const char *name;
    std::vector<note> notes;
    int signal, pid;
    const char *command;
  } cases[] = {
      {"OpenBSD", {{"OpenBSD", 10, openbsd}}, 11, 1234, "cmd --flag"},
      {"NetBSD", {{"NetBSD-CORE", 1, netbsd}}, 6, 77, "nb"},
      {"QNX status",
       {{"QNX", 8, le(99, 4) + le(5, 4) + le(0, 4) + le(0, 2) + le(9, 2)}},
       9,
       99,
       nullptr},
      {"win32 process", {{"win32", 18, le(1, 4) + le(321, 4) + le(15, 4)}}, 15, 321, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    file_handle f = open(c.notes);
    ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
    EXPECT_EQ(zorv_core_file_failing_signal(f.get()), c.signal);
    EXPECT_EQ(zorv_core_file_pid(f.get()), c.pid);
    if (c.command != nullptr) EXPECT_STREQ(zorv_core_file_failing_command(f.get()), c.command);
  }

  file_handle f = open({{"LINUX", 6, zeros(32)}, {"FreeBSD", 16, zeros(20)}});
  ASSERT_NE(f, nullptr);
  // Both notes make a section of the same name, so a lookup by name could not tell them apart; the
  // list is walked instead.
  std::vector<asection *> auxv;
  for (asection *s = f->sections; s != nullptr; s = s->next)
    if (strcmp(s->name, ".auxv") == 0) auxv.push_back(s);
  ASSERT_EQ(auxv.size(), 2u);
  EXPECT_EQ(auxv[0]->size, 32u);
  EXPECT_EQ(auxv[0]->alignment_power, 3u);
  EXPECT_EQ(auxv[1]->size, 16u); // past the FreeBSD structure size word
}

TEST_F(CoreNotes, FreeBsdStatusRegisters) {
  // version, size fields, register size 16 at 16, signal at 36, thread at 40.
  auto status = [](uint32_t version, uint64_t gregsize, size_t regs) {
    // The last four zero bytes bring the registers to offset 48, so with 16 bytes of them the
    // descriptor is 64 bytes long and the register size fills it exactly.
    return le(version, 4) + zeros(12) + le(gregsize, 8) + zeros(12) + le(4, 4) + le(7, 4) +
           zeros(4) + zeros(regs);
  };
  file_handle f = open({{"FreeBSD", 1, status(1, 16, 16)}});
  ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
  EXPECT_EQ(zorv_core_file_failing_signal(f.get()), 4);
  asection *reg = zorv_get_section_by_name(f.get(), ".reg/7");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->size, 16u);
  ASSERT_NE(zorv_get_section_by_name(f.get(), ".reg"), nullptr);
}

TEST_F(CoreNotes, MalformedNotesMakeTheFileUnreadable) {
  auto status = [](uint32_t version, uint64_t gregsize) {
    return le(version, 4) + zeros(12) + le(gregsize, 8) + zeros(20) + zeros(16);
  };
  // The short records lie just under sizes accepted elsewhere in these tests: 155 against NetBSD's
  // 156, 103 against OpenBSD's 104, 15 against QNX's 16, and 47 against the 48 bytes that precede
  // the FreeBSD registers.
  struct {
    const char *name;
    note n;
  } cases[] = {
      {"FreeBSD status version 2", {"FreeBSD", 1, status(2, 16)}},
      {"FreeBSD registers past the descriptor", {"FreeBSD", 1, status(1, 17)}},
      {"FreeBSD status too small", {"FreeBSD", 1, zeros(47)}},
      {"FreeBSD process info too small", {"FreeBSD", 3, le(1, 4) + zeros(115)}},
      {"NetBSD process info too small", {"NetBSD-CORE", 1, zeros(155)}},
      {"OpenBSD process info too small", {"OpenBSD", 10, zeros(103)}},
      {"QNX status too small", {"QNX", 8, zeros(15)}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // One bad note refuses the whole file, whereas a note with an unexpected owner is merely
    // passed over.
    EXPECT_EQ(open({c.n}), nullptr);
  }
}

TEST_F(CoreNotes, Win32ModuleMessages) {
  // Both records are reported and then skipped; the file still opens. In the second, 12 bytes of
  // fields leave 4 of the 16 for a name that claims 20.
  struct {
    const char *name;
    std::string desc;
    const char *message;
  } cases[] = {
      {"module too small", le(4, 4) + zeros(8),
       "c.core: warning: win32pstatus NOTE_INFO_MODULE64 of size 12 bytes is too small"},
      {"name too long", le(3, 4) + le(0x1000, 4) + le(20, 4) + zeros(4),
       "c.core: win32pstatus NOTE_INFO_MODULE of size 16 is too small to contain a name of "
       "size 20"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before open(), because the notes are read, and the messages given, while the
    // format is checked.
    message_capture capture;
    file_handle f = open({{"win32", 18, c.desc}});
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_NE(capture.messages()[0].find(c.message), std::string::npos) << capture.messages()[0];
  }
  // Kind 3, base 0x1000, name length 4, then the name: 16 bytes, which just fit. The section is
  // named after the base in eight hex digits and covers the whole descriptor.
  file_handle f = open({{"win32", 18, le(3, 4) + le(0x1000, 4) + le(4, 4) + text("abcd")}});
  ASSERT_NE(f, nullptr);
  asection *mod = zorv_get_section_by_name(f.get(), ".module/00001000");
  ASSERT_NE(mod, nullptr);
  EXPECT_EQ(mod->size, 16u);
}

TEST_F(CoreNotes, CoreOwnerBySizeSolarisOrBackEnd) {
  // Not a Solaris size: the back end's status and process-info readers.
  std::string status = zeros(12) + le(6, 2) + zeros(18) + le(321, 4) + zeros(376 - 36);
  // Process at 24, program name at 40, arguments at 56, 136 bytes in all. The reported process is
  // this 55, not the 321 of the status note, which names the register section; the trailing space
  // of the arguments is dropped.
  std::string info = zeros(24) + le(55, 4) + zeros(12) + text("prog") + zeros(12) +
                     text("prog -x ") + zeros(136 - 64);
  file_handle f = open({{"CORE", 1, status}, {"CORE", 3, info}});
  ASSERT_NE(f, nullptr) << zorv_error_message(zorv_get_error());
  EXPECT_EQ(zorv_core_file_failing_signal(f.get()), 6);
  EXPECT_EQ(zorv_core_file_pid(f.get()), 55);
  EXPECT_STREQ(zorv_core_file_failing_command(f.get()), "prog -x");
  asection *reg = zorv_get_section_by_name(f.get(), ".reg/321");
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->size, 256u);

  // A 32-bit Solaris status record: signal at 136, process at 216, thread
  // at 308, 76 bytes of registers at 356.
  std::string solaris =
      zeros(136) + le(9, 2) + zeros(78) + le(77, 4) + zeros(88) + le(3, 4) + zeros(432 - 312);
  // Owner and type equal those of the first status note; the size, 432 bytes against 376, decides
  // which reader takes it. The registers end with the record: 356 + 76 = 432.
  file_handle g = open({{"CORE", 1, solaris}});
  ASSERT_NE(g, nullptr) << zorv_error_message(zorv_get_error());
  EXPECT_EQ(zorv_core_file_failing_signal(g.get()), 9);
  EXPECT_EQ(zorv_core_file_pid(g.get()), 77);
  asection *sreg = zorv_get_section_by_name(g.get(), ".reg/3");
  ASSERT_NE(sreg, nullptr);
  EXPECT_EQ(sreg->size, 76u);
}

TEST_F(CoreNotes, WritersAppendExactBytes) {
  file_handle f = open({});
  ASSERT_NE(f, nullptr);
  zorv *zfile = f.get();

  char *buf = nullptr;
  int size = 0;
  // The returned pointer must replace buf, and the call advances size, so successive notes are
  // appended to one buffer that the caller frees.
  buf = zorv_elfcore_append_note(zfile, buf, &size, "CORE", 1, "abcde", 5);
  ASSERT_NE(buf, nullptr);
  // The header gives the unpadded lengths, 5 for "CORE" with its terminator and 5 for the data,
  // while both are padded to 8 bytes: 12 + 8 + 8 = 28.
  const unsigned char want[] = {5,   0,   0, 0, 5, 0, 0,   0,   1,   0,   0,   0, 'C', 'O',
                                'R', 'E', 0, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 0, 0,   0};
  ASSERT_EQ(size, int(sizeof want));
  EXPECT_EQ(memcmp(buf, want, sizeof want), 0);

  // Register notes by section name; none for the general registers.
  EXPECT_EQ(zorv_elfcore_write_register_note(zfile, buf, &size, ".reg", "x", 1), nullptr);
  // The null just returned was not stored in buf, so the buffer is still held here, and it still
  // ends at 28.
  buf = zorv_elfcore_write_register_note(zfile, buf, &size, ".reg-riscv-csr", "wxyz", 4);
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(size, 28 + 12 + 4 + 4);
  // The type bytes are 0x900, lowest first, with owner GDB: the pair that the reader turns into
  // .reg-riscv-csr.
  EXPECT_EQ(memcmp(buf + 28, "\4\0\0\0\4\0\0\0\0\x09\0\0GDB\0wxyz", 20), 0);
  buf = zorv_elfcore_write_fpregset(zfile, buf, &size, "", 0);
  ASSERT_NE(buf, nullptr);
  // An empty descriptor still leaves a complete note of 20 bytes, starting at 28 + 20 = 48.
  EXPECT_EQ(memcmp(buf + 48, "\5\0\0\0\0\0\0\0\2\0\0\0CORE\0\0\0\0", 20), 0);
  free(buf);

  // Zeroed first, so the fields not set below are written as zero.
  elf_internal_linux_prpsinfo info{};
  info.pr_state = 1;
  info.pr_flag = 0x1122;
  info.pr_uid = 1000;
  info.pr_pid = 7;
  strcpy(info.pr_fname, "prog");
  strcpy(info.pr_psargs, "prog -v");
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "64" : "32");
    buf = nullptr;
    size = 0;
    buf = wide ? zorv_elfcore_write_linux_prpsinfo64(zfile, buf, &size, &info)
               : zorv_elfcore_write_linux_prpsinfo32(zfile, buf, &size, &info);
    ASSERT_NE(buf, nullptr);
    // The arguments start at 56 or 48, which leaves 80 bytes for them in either layout. The
    // descriptor itself starts after 12 bytes of header and 8 of padded owner name.
    unsigned desc = wide ? 136 : 128;
    EXPECT_EQ(size, int(12 + 8 + desc));
    const char *d = buf + 20;
    EXPECT_EQ(zorv_get_32(zfile, buf + 4), desc);
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(zorv_get_32(zfile, d + (wide ? 8 : 4)), 0x1122u);
    EXPECT_EQ(zorv_get_32(zfile, d + (wide ? 16 : 8)), 1000u);
    EXPECT_EQ(zorv_get_32(zfile, d + (wide ? 24 : 16)), 7u);
    EXPECT_STREQ(d + (wide ? 40 : 32), "prog");
    EXPECT_STREQ(d + (wide ? 56 : 48), "prog -v");
    free(buf);
  }
}

} // namespace
