// Core-file notes. When an ELF core file is opened, each note of its note
// segments reaches a reader chosen by the note's owner; the readers turn
// register sets, status records and the auxiliary vector into sections
// named after them and fill the file's core information (signal, process
// and thread ids, program and command line). The writers go the other way
// and append notes to a buffer for a caller that builds a core file.
#include "objfile/elf/elf-core.h"

#include "objfile/core/libzorv.h"
#include "objfile/core/section.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Register pseudo-sections with the owner and type of their notes.
enum class reg_read { general, gdb, none };
// A row serves both directions: readers look it up by note type to find the section name, writers
// by section name to find the owner and type. Adding a register set means adding a row, plus a
// wrapper if callers want one.
struct register_note {
  const char *section;
  const char *owner;
  uint32_t type;
  // Which owner the generic reader demands before it makes a section: general wants LINUX, gdb
  // wants GDB, and none keeps the row out of that lookup, leaving it to the writers.
  reg_read read;
};
// Both lookups stop at the first match, so a type that the generic reader handles must not appear
// twice among the rows it considers, and section names must be unique. The two rows marked none
// are read elsewhere: type 2 has its own case in the readers, and .reg-x86-segbases is made by the
// FreeBSD reader.
constexpr register_note register_notes[] = {
    {".reg2", "CORE", 0x2, reg_read::none},
    {".reg-xfp", "LINUX", 0x46e62b7f, reg_read::general},
    {".reg-xstate", "LINUX", 0x202, reg_read::general},
    {".reg-x86-segbases", "FreeBSD", 0x200, reg_read::none},
    {".reg-ppc-vmx", "LINUX", 0x100, reg_read::general},
    {".reg-ppc-vsx", "LINUX", 0x102, reg_read::general},
    {".reg-ppc-tar", "LINUX", 0x103, reg_read::general},
    {".reg-ppc-ppr", "LINUX", 0x104, reg_read::general},
    {".reg-ppc-dscr", "LINUX", 0x105, reg_read::general},
    {".reg-ppc-ebb", "LINUX", 0x106, reg_read::general},
    {".reg-ppc-pmu", "LINUX", 0x107, reg_read::general},
    {".reg-ppc-tm-cgpr", "LINUX", 0x108, reg_read::general},
    {".reg-ppc-tm-cfpr", "LINUX", 0x109, reg_read::general},
    {".reg-ppc-tm-cvmx", "LINUX", 0x10a, reg_read::general},
    {".reg-ppc-tm-cvsx", "LINUX", 0x10b, reg_read::general},
    {".reg-ppc-tm-spr", "LINUX", 0x10c, reg_read::general},
    {".reg-ppc-tm-ctar", "LINUX", 0x10d, reg_read::general},
    {".reg-ppc-tm-cppr", "LINUX", 0x10e, reg_read::general},
    {".reg-ppc-tm-cdscr", "LINUX", 0x10f, reg_read::general},
    {".reg-s390-high-gprs", "LINUX", 0x300, reg_read::general},
    {".reg-s390-timer", "LINUX", 0x301, reg_read::general},
    {".reg-s390-todcmp", "LINUX", 0x302, reg_read::general},
    {".reg-s390-todpreg", "LINUX", 0x303, reg_read::general},
    {".reg-s390-ctrs", "LINUX", 0x304, reg_read::general},
    {".reg-s390-prefix", "LINUX", 0x305, reg_read::general},
    {".reg-s390-last-break", "LINUX", 0x306, reg_read::general},
    {".reg-s390-system-call", "LINUX", 0x307, reg_read::general},
    {".reg-s390-tdb", "LINUX", 0x308, reg_read::general},
    {".reg-s390-vxrs-low", "LINUX", 0x309, reg_read::general},
    {".reg-s390-vxrs-high", "LINUX", 0x30a, reg_read::general},
    {".reg-s390-gs-cb", "LINUX", 0x30b, reg_read::general},
    {".reg-s390-gs-bc", "LINUX", 0x30c, reg_read::general},
    {".reg-arm-vfp", "LINUX", 0x400, reg_read::general},
    {".reg-aarch-tls", "LINUX", 0x401, reg_read::general},
    {".reg-aarch-hw-break", "LINUX", 0x402, reg_read::general},
    {".reg-aarch-hw-watch", "LINUX", 0x403, reg_read::general},
    {".reg-aarch-sve", "LINUX", 0x405, reg_read::general},
    {".reg-aarch-pauth", "LINUX", 0x406, reg_read::general},
    {".reg-aarch-mte", "LINUX", 0x409, reg_read::general},
    {".reg-aarch-ssve", "LINUX", 0x40b, reg_read::general},
    {".reg-aarch-za", "LINUX", 0x40c, reg_read::general},
    {".reg-aarch-zt", "LINUX", 0x40d, reg_read::general},
    {".reg-arc-v2", "LINUX", 0x600, reg_read::general},
    {".reg-riscv-csr", "GDB", 0x900, reg_read::gdb},
    {".reg-loongarch-cpucfg", "LINUX", 0xa00, reg_read::general},
    {".reg-loongarch-lsx", "LINUX", 0xa02, reg_read::general},
    {".reg-loongarch-lasx", "LINUX", 0xa03, reg_read::general},
    {".reg-loongarch-lbt", "LINUX", 0xa04, reg_read::general},
    {".gdb-tdesc", "GDB", 0xff000000, reg_read::gdb},
};

// Neither of these two types has a row in register_notes; the generic reader's switch names them
// directly. NT_FILE is also used by the file-note writer below.
constexpr uint32_t NT_FILE = 0x46494c45;
constexpr uint32_t NT_SIGINFO = 0x53494749;

// The thread id of the last QNX status note.
long elfcore_qnx_last_tid = 1;

// Gives the file's core record, creating it on first use, so no reader depends on another having
// run before it. The record starts zeroed, and the readers rely on that: an lwpid or signal of 0
// means that no note has supplied one yet. NULL means the allocation failed, and callers then
// return false.
elf_core_data *core_of(zorv *zfile) {
  elf_object_data *tdata = elf_tdata(zfile);
  if (tdata->core == nullptr)
    tdata->core = static_cast<elf_core_data *>(zorv_zalloc(zfile, sizeof(elf_core_data)));
  return tdata->core;
}

// Selects between the 32-bit and 64-bit field offsets in the FreeBSD reader. The class byte of the
// file decides, not the size of the note.
bool is_elf32(zorv *zfile) {
  return elf_elfheader(zfile)->e_ident[EI_CLASS] == ELFCLASS32;
}

// The owner's terminating NUL is part of the comparison and of namesz, so LINUX matches with
// namesz 6. An owner stored without its NUL, or padded within namesz, does not match; testing the
// length first also keeps memcmp inside the name.
bool owner_is(const Elf_Internal_Note *note, const char *owner) {
  size_t len = strlen(owner) + 1;
  return note->namesz == len && memcmp(note->namedata, owner, len) == 0;
}

// The common case of a note that is exposed whole: the section covers the entire descriptor and
// gets the current thread's suffix. Notes with a header to skip call
// _zorv_elfcore_make_pseudo_section with their own size and position instead.
bool pseudo(zorv *zfile, const char *name, Elf_Internal_Note *note) {
  return _zorv_elfcore_make_pseudo_section(zfile, name, note->descsz, note->descpos);
}

// A section with the note's bytes under exactly this name.
asection *plain_section(zorv *zfile, const char *name, zorv_size_type size, file_ptr pos,
                        unsigned int align) {
  // SEC_HAS_CONTENTS together with filepos and size makes the section a window onto the note's
  // bytes in the core file; nothing is read or copied here. The align argument is a power of two,
  // so 2 means 4 bytes.
  asection *sect = zorv_make_section_anyway_with_flags(zfile, name, SEC_HAS_CONTENTS);
  if (sect == nullptr) return nullptr;
  sect->size = size;
  sect->filepos = pos;
  sect->alignment_power = align;
  return sect;
}

// A copy of `text` in the file's memory.
char *pool_name(zorv *zfile, const char *text) {
  // The length includes the NUL. Callers format into a stack buffer that ends with their call, so
  // the name they hand to a section has to live in memory tied to the file.
  size_t len = strlen(text) + 1;
  auto *copy = static_cast<char *>(zorv_alloc(zfile, len));
  if (copy != nullptr) memcpy(copy, text, len);
  return copy;
}

// The 32-bit value is widened to 64 bits, which lets callers do their range checks in one type for
// both file classes.
uint64_t get_word(zorv *zfile, const char *p, bool wide) {
  return wide ? zorv_get_64(zfile, p) : zorv_get_32(zfile, p);
}

// The alignment power follows the size of an address: 32 bits gives 1 + 1 = 2, or 4 bytes, and 64
// bits gives 1 + 2 = 3, or 8 bytes.
unsigned int auxv_alignment(zorv *zfile) {
  return 1 + unsigned(zorv_get_arch_size(zfile)) / 32;
}

// --- Solaris

bool read_solaris_prstatus(zorv *zfile, Elf_Internal_Note *note, size_t sig_off, size_t pid_off,
                           size_t lwpid_off, size_t gregset_size, size_t gregset_offset) {
  // The offsets are read without a bounds check here. The caller picks them by an exact descriptor
  // size, and that match is what keeps these reads inside the note.
  elf_core_data *core = core_of(zfile);
  if (core == nullptr) return false;
  core->signal = int16_t(zorv_get_16(zfile, note->descdata + sig_off));
  core->pid = int32_t(zorv_get_32(zfile, note->descdata + pid_off));
  // The thread id has to be stored before the section is made below, because the section's name
  // takes its suffix from it.
  core->lwpid = int32_t(zorv_get_32(zfile, note->descdata + lwpid_off));
  if (asection *reg = zorv_get_section_by_name(zfile, ".reg")) reg->size = gregset_size;
  return _zorv_elfcore_make_pseudo_section(zfile, ".reg", gregset_size,
                                           note->descpos + file_ptr(gregset_offset));
}

// Takes the program name from a field of 16 bytes and the command line from one of 80. Either may
// fill its field with no NUL, so both go through the bounded copy. In all four layouts the caller
// uses, the command starts right after the name, as in 84 + 16 = 100.
bool read_solaris_psinfo(zorv *zfile, Elf_Internal_Note *note, size_t name_off, size_t args_off) {
  elf_core_data *core = core_of(zfile);
  if (core == nullptr) return false;
  core->program = _zorv_elfcore_strndup(zfile, note->descdata + name_off, 16);
  core->command = _zorv_elfcore_strndup(zfile, note->descdata + args_off, 80);
  return core->program != nullptr && core->command != nullptr;
}

// Handles a record that holds both register sets of a thread, the general registers followed
// directly by the floating-point ones. In the 800-byte layout the first set is at 344 with 76
// bytes, ending at 420, where the second starts with 380 bytes and reaches 800.
bool read_solaris_lwpstatus(zorv *zfile, Elf_Internal_Note *note, size_t gregset_size,
                            size_t gregset_off, size_t fpregset_size, size_t fpregset_off) {
  elf_core_data *core = core_of(zfile);
  if (core == nullptr) return false;
  char reg2_name[16];
  // Formed before core->lwpid is replaced below, so the name carries the id left by earlier notes.
  // With 5 held and 6 in this note, the lookup further down is for .reg2/5; moving this line after
  // the assignment would change which section is found.
  snprintf(reg2_name, sizeof reg2_name, "%s/%i", ".reg2", core->lwpid);
  core->lwpid = int32_t(zorv_get_32(zfile, note->descdata + 4));
  core->signal = int16_t(zorv_get_16(zfile, note->descdata + 12));

  if (asection *reg = zorv_get_section_by_name(zfile, ".reg")) {
    reg->size = gregset_size;
  } else if (!_zorv_elfcore_make_pseudo_section(zfile, ".reg", gregset_size,
                                                note->descpos + file_ptr(gregset_off))) {
    return false;
  }
  // A section already present under that name is pointed at this note's floating-point registers,
  // size and position together, rather than a second one being made.
  if (asection *reg2 = zorv_get_section_by_name(zfile, reg2_name)) {
    reg2->size = fpregset_size;
    reg2->filepos = note->descpos + file_ptr(fpregset_off);
    reg2->alignment_power = 2;
    return true;
  }
  // With no such section, a new one is made, and its suffix comes from the lwpid just read from
  // this note.
  return _zorv_elfcore_make_pseudo_section(zfile, ".reg2", fpregset_size,
                                           note->descpos + file_ptr(fpregset_off));
}

// --- QNX

bool make_qnx_regs_section(zorv *zfile, Elf_Internal_Note *note, long tid, const char *base) {
  char buf[100];
  snprintf(buf, sizeof buf, "%s/%ld", base, tid);
  char *name = pool_name(zfile, buf);
  if (name == nullptr) return false;
  if (plain_section(zfile, name, note->descsz, note->descpos, 2) == nullptr) return false;
  elf_core_data *core = core_of(zfile);
  if (core == nullptr) return false;
  // The status reader sets core->lwpid for a thread with a positive signal or the 0x80 flag.
  // Register notes of other threads stop at their suffixed section and leave the plain .reg or
  // .reg2 to that one.
  if (core->lwpid == tid) {
    asection *sect = zorv_get_section_by_name(zfile, name);
    return _zorv_elfcore_maybe_make_section(zfile, base, sect);
  }
  return true;
}

// --- writers

char *write_row(zorv *zfile, char *buf, int *bufsiz, const register_note &row, const void *data,
                int size) {
  const char *owner = row.owner;
  // The xstate type is shared between systems while the owner differs, so the table's LINUX is
  // replaced when the target's OS/ABI value is 9. The FreeBSD reader accepts the same type number.
  if (row.type == 0x202 && get_elf_backend_data(zfile)->elf_osabi == 9) owner = "FreeBSD";
  // A type above INT32_MAX, such as 0xff000000, goes through int as a negative number; the append
  // routine converts it back to uint32_t, so the same 32 bits reach the file.
  return zorv_elfcore_append_note(zfile, buf, bufsiz, owner, int(row.type), data, size);
}

// A linear search by exact section name. The result points into the constant table and needs no
// freeing; NULL means there is no such row.
const register_note *row_named(const char *section) {
  for (const register_note &row : register_notes)
    if (strcmp(row.section, section) == 0) return &row;
  return nullptr;
}

// The Linux process-info record in one of its four external layouts.
char *write_linux_prpsinfo(zorv *zfile, char *buf, int *bufsiz,
                           const elf_internal_linux_prpsinfo *info, bool wide, bool ugid16) {
  // Sized for the largest layout, wide with 32-bit ids: 4 + 4 + 8 + 8 + 16 + 16 + 80 = 136 bytes.
  // Zeroing it up front fills the alignment gap of the wide form, so no stack contents reach the
  // note.
  unsigned char data[136] = {};
  size_t at = 0;
  data[0] = zorv_byte(info->pr_state);
  data[1] = zorv_byte(info->pr_sname);
  data[2] = zorv_byte(info->pr_zomb);
  data[3] = zorv_byte(info->pr_nice);
  at = 4;
  if (wide) {
    // Skips four bytes so that the 64-bit flag lands at offset 8, on its natural alignment.
    at += 4;
    zorv_put_64(zfile, info->pr_flag, data + at);
    at += 8;
  } else {
    zorv_put_32(zfile, info->pr_flag, data + at);
    at += 4;
  }
  // The width of the user and group ids is chosen separately from the word size. In the narrow
  // layout the process ids therefore start at offset 12 with 16-bit ids and at 16 with 32-bit
  // ones.
  if (ugid16) {
    zorv_put_16(zfile, info->pr_uid, data + at);
    zorv_put_16(zfile, info->pr_gid, data + at + 2);
    at += 4;
  } else {
    zorv_put_32(zfile, info->pr_uid, data + at);
    zorv_put_32(zfile, info->pr_gid, data + at + 4);
    at += 8;
  }
  // The list order is the order of the fields in the record, each taking four bytes in both word
  // sizes.
  for (int v : {info->pr_pid, info->pr_ppid, info->pr_pgrp, info->pr_sid}) {
    zorv_put_32(zfile, uint32_t(v), data + at);
    at += 4;
  }
  // strncpy suits these fixed fields: it fills the rest with zeros and writes no NUL when the text
  // takes the whole field. A 16-character program name is thus stored unterminated, which the
  // bounded copy on the reading side allows for.
  strncpy(reinterpret_cast<char *>(data + at), info->pr_fname, 16);
  at += 16;
  strncpy(reinterpret_cast<char *>(data + at), info->pr_psargs, 80);
  at += 80;
  // The descriptor is as long as the layout used, not as the buffer: the narrow form with 16-bit
  // ids comes to 4 + 4 + 4 + 16 + 16 + 80 = 124 bytes.
  return zorv_elfcore_append_note(zfile, buf, bufsiz, "CORE", 3, data, int(at));
}

} // namespace

// Gives a suffixed section a twin under the plain name, the one a consumer asks for when it does
// not care about threads. The first caller wins: if the plain name exists already, later threads
// leave it alone and still get true. The twin describes the same bytes of the file and copies
// flags, size, position and alignment.
bool _zorv_elfcore_maybe_make_section(zorv *zfile, const char *name, asection *sect) {
  if (zorv_get_section_by_name(zfile, name) != nullptr) return true;
  // Reached when the plain name does not exist and there is nothing to model it on, which is a
  // failure. A NULL section is accepted when the plain name is present.
  if (sect == nullptr) return false;
  asection *made = zorv_make_section_anyway_with_flags(zfile, name, sect->flags);
  if (made == nullptr) return false;
  made->size = sect->size;
  made->filepos = sect->filepos;
  made->alignment_power = sect->alignment_power;
  return true;
}

// Makes the per-thread section and, for the first thread seen, the plain one. With lwpid 0 and pid
// 100, .reg2 becomes .reg2/100 plus .reg2; a later call with lwpid 101 adds .reg2/101 alone. The
// core record must hold the right ids before this is called, since they are not parameters.
bool _zorv_elfcore_make_pseudo_section(zorv *zfile, const char *name, size_t size,
                                       file_ptr filepos) {
  elf_core_data *core = core_of(zfile);
  if (core == nullptr) return false;
  // The thread id is preferred, and the process id stands in until a note has given one. If
  // neither is known the suffix is /0.
  int thread = core->lwpid != 0 ? core->lwpid : core->pid;
  char buf[100];
  snprintf(buf, sizeof buf, "%s/%d", name, thread);
  char *threaded = pool_name(zfile, buf);
  if (threaded == nullptr) return false;
  asection *sect = plain_section(zfile, threaded, size, filepos, 2);
  if (sect == nullptr) return false;
  return _zorv_elfcore_maybe_make_section(zfile, name, sect);
}

// Copies at most max bytes and stops early at a NUL, then adds its own terminator, so the source
// field need not have one. Up to max + 1 bytes are allocated. The caller has to make sure that max
// bytes from start lie within the note, as the scan knows nothing of the note's end.
char *_zorv_elfcore_strndup(zorv *zfile, const char *start, size_t max) {
  size_t len = 0;
  while (len < max && start[len] != '\0')
    ++len;
  auto *dup = static_cast<char *>(zorv_alloc(zfile, len + 1));
  if (dup == nullptr) return nullptr;
  memcpy(dup, start, len);
  dup[len] = '\0';
  return dup;
}

bool _zorv_elfcore_make_auxv_section(zorv *zfile, Elf_Internal_Note *note, size_t offset) {
  // Keeps the subtraction below from wrapping when the note is shorter than the prefix to skip. An
  // offset equal to the size passes and gives an empty section.
  if (offset > note->descsz) return false;
  // Size and position move together: with offset 4 and a 164-byte descriptor, the section has 160
  // bytes starting 4 bytes into it. The name has no thread suffix because the vector describes the
  // whole process.
  return plain_section(zfile, ".auxv", note->descsz - offset, note->descpos + file_ptr(offset),
                       auxv_alignment(zfile)) != nullptr;
}

// Reads a note whose first word says which of four records follows. Foreign owners, unknown record
// numbers and short records are skipped with true, so they do not stop the reading of the
// remaining notes; false is left for failed allocations and sections.
bool _zorv_elfcore_read_win32pstatus(zorv *zfile, Elf_Internal_Note *note) {
  if (note->descsz < 4 || note->namesz < 5 || strncmp(note->namedata, "win32", 5) != 0) return true;
  static const char *const type_names[] = {"NOTE_INFO_PROCESS", "NOTE_INFO_THREAD",
                                           "NOTE_INFO_MODULE", "NOTE_INFO_MODULE64"};
  // Indexed like the names above by record number minus one, which the range check on type keeps
  // within 0 to 3. The sizes cover the fixed fields read below, so the switch needs no further
  // checks for them.
  static const size_t min_sizes[] = {12, 12, 12, 16};
  uint32_t type = uint32_t(zorv_get_32(zfile, note->descdata));
  if (type < 1 || type > 4) return true;
  if (note->descsz < min_sizes[type - 1]) {
    _zorv_error_handler("%pB: warning: win32pstatus %s of size %lu bytes is too small", zfile,
                        type_names[type - 1], (unsigned long)note->descsz);
    return true;
  }
  elf_core_data *core = core_of(zfile);
  if (core == nullptr) return false;
  char buf[40];
  switch (type) {
  case 1:
    core->pid = int32_t(zorv_get_32(zfile, note->descdata + 4));
    core->signal = int32_t(zorv_get_32(zfile, note->descdata + 8));
    return true;
  case 2: {
    // The thread id comes from the note itself, not from the core record, so the section is named
    // here directly instead of through the pseudo-section helper.
    long tid = long(zorv_get_32(zfile, note->descdata + 4));
    snprintf(buf, sizeof buf, ".reg/%ld", tid);
    char *name = pool_name(zfile, buf);
    if (name == nullptr) return false;
    // The registers follow three 4-byte words, hence the 12. The minimum size checked above keeps
    // descsz - 12 from wrapping; a note of exactly 12 bytes gives an empty section.
    asection *sect = plain_section(zfile, name, note->descsz - 12, note->descpos + 12, 2);
    if (sect == nullptr) return false;
    // A nonzero third word marks the thread whose registers also become the plain .reg. Threads
    // with zero there are reachable by their id alone.
    if (zorv_get_32(zfile, note->descdata + 8) != 0)
      return _zorv_elfcore_maybe_make_section(zfile, ".reg", sect);
    return true;
  }
  default: {
    uint32_t name_size;
    if (type == 3) {
      // The module's address, in hex padded with zeros, tells the sections apart: 0x400000 gives
      // .module/00400000. Record 4 has a 64-bit address and so pads to 16 digits, and its name
      // length sits 4 bytes later.
      snprintf(buf, sizeof buf, ".module/%08lx",
               (unsigned long)zorv_get_32(zfile, note->descdata + 4));
      name_size = uint32_t(zorv_get_32(zfile, note->descdata + 8));
    } else {
      snprintf(buf, sizeof buf, ".module/%016lx",
               (unsigned long)zorv_get_64(zfile, note->descdata + 4));
      name_size = uint32_t(zorv_get_32(zfile, note->descdata + 12));
    }
    char *name = pool_name(zfile, buf);
    if (name == nullptr) return false;
    // Created with size 0 and given its real size after the name length has been checked. A note
    // that fails the check leaves an empty section behind and a message, and reading goes on.
    asection *sect = plain_section(zfile, name, 0, note->descpos, 2);
    if (sect == nullptr) return false;
    // The sum is done in 64 bits, because a name_size near the 32-bit limit would otherwise wrap
    // to a small number and pass.
    if (note->descsz < 12 + uint64_t(name_size)) {
      _zorv_error_handler(
          "%pB: win32pstatus NOTE_INFO_MODULE of size %lu is too small to contain a name of "
          "size %u",
          zfile, (unsigned long)note->descsz, name_size);
      return true;
    }
    // The section spans the whole descriptor, record number and fixed fields included, so whoever
    // reads it has to step over them to get to the name.
    sect->size = note->descsz;
    return true;
  }
  }
}

// The generic reader, and also the last step of the Solaris one. Fixed types are handled in the
// switch, register sets through the table; a type found in neither is accepted and ignored.
bool _zorv_elfcore_read_note(zorv *zfile, Elf_Internal_Note *note) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  switch (note->type) {
  case 1:
    // The backend's result is dropped: a status record that the target cannot parse leaves the
    // core information as it was but does not fail the file. The same holds for the process-info
    // case below.
    if (bed->grok_prstatus != nullptr) bed->grok_prstatus(zfile, note);
    return true;
  case 2:
    return pseudo(zfile, ".reg2", note);
  case 3:
  case 13:
    if (bed->grok_psinfo != nullptr) bed->grok_psinfo(zfile, note);
    return true;
  case 6:
    return _zorv_elfcore_make_auxv_section(zfile, note, 0);
  case 18:
    return _zorv_elfcore_read_win32pstatus(zfile, note);
  case NT_FILE:
    return pseudo(zfile, ".note.linuxcore.file", note);
  case NT_SIGINFO:
    return pseudo(zfile, ".note.linuxcore.siginfo", note);
  default:
    break;
  }
  // Low types without a case are ignored here, before the table is searched. The one row with such
  // a low type is .reg2, whose type is handled in the switch.
  if (note->type <= 18) return true;
  for (const register_note &row : register_notes) {
    if (row.type != note->type || row.read == reg_read::none) continue;
    // Once a row's type fits, the owner decides. A mismatch returns true without a section, since
    // another owner may use the same number for something else, and the search does not go on to
    // later rows.
    bool owner_ok = row.read == reg_read::gdb ? owner_is(note, "GDB") : owner_is(note, "LINUX");
    return owner_ok ? pseudo(zfile, row.section, note) : true;
  }
  return true;
}

bool _zorv_elfcore_read_freebsd_note(zorv *zfile, Elf_Internal_Note *note) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  bool elf32 = is_elf32(zfile);
  switch (note->type) {
  case 1: {
    // The target's own parser goes first, and the common layout below is tried when there is none
    // or it declines.
    if (bed->grok_freebsd_prstatus != nullptr && bed->grok_freebsd_prstatus(zfile, note))
      return true;
    // The fixed part that precedes the registers, with 4-byte size fields in a 32-bit file and
    // 8-byte ones plus padding in a 64-bit file. It is both the least length accepted and the
    // offset of the register set.
    size_t min_size = elf32 ? 28 : 48;
    // The leading word is a layout version, and the offsets below hold for version 1; another
    // version is refused rather than misread.
    if (note->descsz < min_size || zorv_get_32(zfile, note->descdata) != 1) return false;
    elf_core_data *core = core_of(zfile);
    if (core == nullptr) return false;
    uint64_t gregsize = get_word(zfile, note->descdata + (elf32 ? 8 : 16), !elf32);
    // The first nonzero signal is kept, so status notes of further threads do not overwrite it.
    // The thread id below is replaced each time, because the sections made from the following
    // notes take their names from it.
    if (core->signal == 0)
      core->signal = int32_t(zorv_get_32(zfile, note->descdata + (elf32 ? 20 : 36)));
    core->lwpid = int32_t(zorv_get_32(zfile, note->descdata + (elf32 ? 24 : 40)));
    // The register size comes from the file, so it is checked against what remains after the fixed
    // part. The earlier length check makes the subtraction non-negative: a 64-bit note of 248
    // bytes can hold at most 200 bytes of registers.
    if (gregsize > note->descsz - min_size) return false;
    return _zorv_elfcore_make_pseudo_section(zfile, ".reg", gregsize,
                                             note->descpos + file_ptr(min_size));
  }
  case 2:
    return pseudo(zfile, ".reg2", note);
  case 3: {
    size_t min_size = elf32 ? 108 : 120;
    if (note->descsz < min_size || zorv_get_32(zfile, note->descdata) != 1) return false;
    elf_core_data *core = core_of(zfile);
    if (core == nullptr) return false;
    // The name starts after the version and size fields, which take 8 bytes in a 32-bit file and
    // 16 with padding in a 64-bit one.
    size_t name_off = elf32 ? 8 : 16;
    core->program = _zorv_elfcore_strndup(zfile, note->descdata + name_off, 17);
    // The two text fields are 17 and 81 bytes with room for a NUL, and the command begins right
    // after the name. In a 32-bit file they cover offsets 8 to 106, inside the 108 bytes already
    // checked.
    core->command = _zorv_elfcore_strndup(zfile, note->descdata + name_off + 17, 81);
    if (core->program == nullptr || core->command == nullptr) return false;
    // The process id comes after the text and two bytes of padding: 8 + 17 + 81 + 2 = 108, or
    // name_off + 100. A 32-bit record may end right there at 108 bytes, so the id is read when the
    // note has 112; a 64-bit one already has its 120 bytes.
    if (note->descsz >= (elf32 ? 112u : 120u) && name_off + 100 + 4 <= note->descsz)
      core->pid = int32_t(zorv_get_32(zfile, note->descdata + name_off + 100));
    return true;
  }
  case 7:
    return pseudo(zfile, ".thrmisc", note);
  case 8:
    return pseudo(zfile, ".note.freebsdcore.proc", note);
  case 9:
    return pseudo(zfile, ".note.freebsdcore.files", note);
  case 10:
    return pseudo(zfile, ".note.freebsdcore.vmmap", note);
  case 16:
    // The auxiliary vector follows a 4-byte word, which is skipped so that the section starts at
    // the first entry.
    return _zorv_elfcore_make_auxv_section(zfile, note, 4);
  case 17:
    return pseudo(zfile, ".note.freebsdcore.lwpinfo", note);
  case 512:
    return pseudo(zfile, ".reg-x86-segbases", note);
  case 514:
    return pseudo(zfile, ".reg-xstate", note);
  case 1024:
    return pseudo(zfile, ".reg-arm-vfp", note);
  case 1025:
    return pseudo(zfile, ".reg-aarch-tls", note);
  default:
    return true;
  }
}

bool _zorv_elfcore_read_netbsd_note(zorv *zfile, Elf_Internal_Note *note) {
  elf_core_data *core = core_of(zfile);
  if (core == nullptr) return false;
  // The thread id is carried in the owner's name after an @ sign, as in a name ending in @12 for
  // thread 12. This runs before the switch so that every section made below gets that suffix;
  // without an @, the id from an earlier note stays in force.
  const char *at = static_cast<const char *>(memchr(note->namedata, '@', note->namesz));
  if (at != nullptr) {
    long lwp = 0;
    // The digit loop is bounded by namesz and does not count on a terminating NUL.
    const char *end = note->namedata + note->namesz;
    for (const char *p = at + 1; p < end && *p >= '0' && *p <= '9'; ++p)
      lwp = lwp * 10 + (*p - '0') > INT32_MAX ? INT32_MAX : lwp * 10 + (*p - '0');
    core->lwpid = int32_t(lwp);
  }
  switch (note->type) {
  case 1:
    // The last field read is the command at 124 with up to 31 bytes, ending at 155, so 156 bytes
    // cover all the reads below.
    if (note->descsz < 156) return false;
    core->signal = int32_t(zorv_get_32(zfile, note->descdata + 8));
    core->pid = int32_t(zorv_get_32(zfile, note->descdata + 80));
    core->command = _zorv_elfcore_strndup(zfile, note->descdata + 124, 31);
    if (core->command == nullptr) return false;
    // Made after the process id is stored: when no thread id is known, the section's suffix falls
    // back to that id.
    return pseudo(zfile, ".note.netbsdcore.procinfo", note);
  case 2:
    return _zorv_elfcore_make_auxv_section(zfile, note, 4);
  case 24:
    return pseudo(zfile, ".note.netbsdcore.lwpstatus", note);
  default:
    break;
  }
  // Types from 32 up depend on the machine, so their meaning is worked out below from the
  // architecture. Lower types without a case above are ignored.
  if (note->type < 32) return true;
  int arch = int(zorv_get_arch(zfile));
  // The register types for architectures not listed below. The same number can mean different
  // sets: 35 is the floating-point set by default but the general set for architecture 28, so the
  // type cannot be judged without the architecture.
  uint64_t reg_type = 33, reg2_type = 35;
  if (arch == 5 || arch == 29 || arch == 79) {
    reg_type = 32;
    reg2_type = 34;
  } else if (arch == 28) {
    reg_type = 35;
    reg2_type = 37;
  }
  if (note->type == reg_type) return pseudo(zfile, ".reg", note);
  if (note->type == reg2_type) return pseudo(zfile, ".reg2", note);
  return true;
}

bool _zorv_elfcore_read_openbsd_note(zorv *zfile, Elf_Internal_Note *note) {
  switch (note->type) {
  case 10: {
    // The command at 72 with up to 31 bytes ends at 103, so 104 bytes cover the three fields read
    // here.
    if (note->descsz < 104) return false;
    elf_core_data *core = core_of(zfile);
    if (core == nullptr) return false;
    core->signal = int32_t(zorv_get_32(zfile, note->descdata + 8));
    core->pid = int32_t(zorv_get_32(zfile, note->descdata + 32));
    core->command = _zorv_elfcore_strndup(zfile, note->descdata + 72, 31);
    return core->command != nullptr;
  }
  case 11:
    // The descriptor is the vector itself with no prefix, so it is used from its first byte. Like
    // the .wcookie note below, it gets no thread suffix and the alignment of an address.
    return plain_section(zfile, ".auxv", note->descsz, note->descpos, auxv_alignment(zfile)) !=
           nullptr;
  case 23:
    return plain_section(zfile, ".wcookie", note->descsz, note->descpos, auxv_alignment(zfile)) !=
           nullptr;
  case 20:
    return pseudo(zfile, ".reg", note);
  case 21:
    return pseudo(zfile, ".reg2", note);
  case 22:
    return pseudo(zfile, ".reg-xfp", note);
  default:
    return true;
  }
}

// Status and register notes work as a pair: a status note records its thread in
// elfcore_qnx_last_tid, and the register notes after it are filed under that thread. They cannot
// be read in another order without attaching registers to the wrong thread.
bool _zorv_elfcore_read_qnx_note(zorv *zfile, Elf_Internal_Note *note) {
  switch (note->type) {
  case 7:
    return pseudo(zfile, ".qnx_core_info", note);
  case 8: {
    // The furthest field read is the 2-byte signal at offset 14, which ends at 16.
    if (note->descsz < 16) return false;
    elf_core_data *core = core_of(zfile);
    if (core == nullptr) return false;
    core->pid = int32_t(zorv_get_32(zfile, note->descdata));
    elfcore_qnx_last_tid = long(zorv_get_32(zfile, note->descdata + 4));
    uint32_t flags = uint32_t(zorv_get_32(zfile, note->descdata + 8));
    int16_t sig = int16_t(zorv_get_16(zfile, note->descdata + 14));
    // A thread with a positive signal becomes the current one and supplies the core's signal. A
    // zero or negative value leaves both as earlier notes set them.
    if (sig > 0) {
      core->signal = sig;
      core->lwpid = int32_t(elfcore_qnx_last_tid);
    }
    // This flag makes the thread current even without a signal. If several status notes qualify,
    // the last one decides the lwpid.
    if ((flags & 0x80) != 0) core->lwpid = int32_t(elfcore_qnx_last_tid);
    char buf[100];
    snprintf(buf, sizeof buf, ".qnx_core_status/%ld", elfcore_qnx_last_tid);
    char *name = pool_name(zfile, buf);
    if (name == nullptr) return false;
    asection *sect = plain_section(zfile, name, note->descsz, note->descpos, 2);
    if (sect == nullptr) return false;
    // The plain name goes to the first status note in the file, whichever thread is current; the
    // suffixed sections hold the status of the others.
    return _zorv_elfcore_maybe_make_section(zfile, ".qnx_core_status", sect);
  }
  case 9:
    return make_qnx_regs_section(zfile, note, elfcore_qnx_last_tid, ".reg");
  case 10:
    return make_qnx_regs_section(zfile, note, elfcore_qnx_last_tid, ".reg2");
  default:
    return true;
  }
}

// The owner's name itself becomes the section name, with no thread suffix, and the section covers
// the whole descriptor.
bool _zorv_elfcore_read_spu_note(zorv *zfile, Elf_Internal_Note *note) {
  // An empty name is skipped, since the terminator below is written at namesz - 1 and there would
  // be no byte for it.
  if (note->namesz == 0) return true;
  auto *name = static_cast<char *>(zorv_alloc(zfile, note->namesz));
  if (name == nullptr) return false;
  memcpy(name, note->namedata, note->namesz);
  // Overwrites the last byte, normally the NUL already counted in namesz, so the name ends within
  // its allocation even if the file did not terminate it.
  name[note->namesz - 1] = '\0';
  return plain_section(zfile, name, note->descsz, note->descpos, 1) != nullptr;
}

// Picks a record layout by the exact descriptor size, since the notes carry no other sign of word
// size and machine here. Sizes not listed fill in nothing and are no error. Afterwards the note
// still goes to the generic reader, unless a step failed.
bool _zorv_elfcore_read_solaris_note(zorv *zfile, Elf_Internal_Note *note) {
  bool ok = true;
  switch (note->type) {
  case 1:
    // In each layout the register set closes the record, which gives a check on the numbers: 356 +
    // 76 = 432, 356 + 152 = 508, 600 + 224 = 824 and 600 + 304 = 904.
    switch (note->descsz) {
    case 432:
      ok = read_solaris_prstatus(zfile, note, 136, 216, 308, 76, 356);
      break;
    case 508:
      ok = read_solaris_prstatus(zfile, note, 136, 216, 308, 152, 356);
      break;
    case 824:
      ok = read_solaris_prstatus(zfile, note, 264, 360, 520, 224, 600);
      break;
    case 904:
      ok = read_solaris_prstatus(zfile, note, 264, 360, 520, 304, 600);
      break;
    default:
      break;
    }
    break;
  case 3:
  case 13:
    switch (note->descsz) {
    case 260:
      ok = read_solaris_psinfo(zfile, note, 84, 100);
      break;
    case 328:
      ok = read_solaris_psinfo(zfile, note, 120, 136);
      break;
    case 360:
      ok = read_solaris_psinfo(zfile, note, 88, 104);
      break;
    case 440:
      ok = read_solaris_psinfo(zfile, note, 136, 152);
      break;
    default:
      break;
    }
    break;
  case 16:
    // Here the floating-point set closes the record, and the general set ends where it begins: 496
    // + 400 = 896 with 344 + 152 = 496, and 848 + 544 = 1392 with 544 + 304 = 848.
    switch (note->descsz) {
    case 800:
      ok = read_solaris_lwpstatus(zfile, note, 76, 344, 380, 420);
      break;
    case 896:
      ok = read_solaris_lwpstatus(zfile, note, 152, 344, 400, 496);
      break;
    case 1296:
      ok = read_solaris_lwpstatus(zfile, note, 224, 544, 528, 768);
      break;
    case 1392:
      ok = read_solaris_lwpstatus(zfile, note, 304, 544, 544, 848);
      break;
    default:
      break;
    }
    break;
  case 17:
    // Just the thread id is taken, so that sections made from later notes carry the right suffix.
    // The two sizes share the offset of that field.
    if (note->descsz == 128 || note->descsz == 152) {
      elf_core_data *core = core_of(zfile);
      if (core == nullptr) return false;
      core->lwpid = int32_t(zorv_get_32(zfile, note->descdata + 4));
    }
    break;
  default:
    break;
  }
  if (!ok) return false;
  // The generic reader adds what the steps above do not make, such as .reg2 from a type 2 note,
  // and gives the backend its turn at status and process-info records.
  return _zorv_elfcore_read_note(zfile, note);
}

// Grows the buffer by one note and returns its new address; the old pointer must not be used after
// success. On NULL the buffer and *bufsiz are unchanged and still belong to the caller. Starting
// with a NULL buffer and a size of 0 works, because realloc then allocates.
char *zorv_elfcore_append_note(zorv *zfile, char *buf, int *bufsiz, const char *name, int type,
                               const void *input, int size) {
  size_t namesz = name == nullptr ? 0 : strlen(name) + 1;
  // Name and descriptor are each rounded up to 4 bytes, while the header stores the unrounded
  // lengths. Owner CORE with a 124-byte descriptor has namesz 5, padded to 8, and takes 12 + 8 +
  // 124 = 144 bytes.
  size_t padded_name = (namesz + 3) & ~size_t(3);
  size_t desc = size < 0 ? 0 : size_t(size);
  size_t padded_desc = (desc + 3) & ~size_t(3);
  size_t newspace = 12 + padded_name + padded_desc;
  size_t old = *bufsiz < 0 ? 0 : size_t(*bufsiz);
  // The total is handed back through an int, so growth beyond its range is refused before anything
  // is reallocated.
  if (old + newspace > size_t(INT32_MAX)) return nullptr;
  auto *grown = static_cast<char *>(realloc(buf, old + newspace));
  if (grown == nullptr) return nullptr;
  char *dest = grown + old;
  *bufsiz = int(old + newspace);
  // The three header words are written in the byte order of the target file, whatever the host's
  // is: name length, descriptor length, type.
  zorv_put_32(zfile, namesz, dest);
  zorv_put_32(zfile, desc, dest + 4);
  zorv_put_32(zfile, uint32_t(type), dest + 8);
  dest += 12;
  if (name != nullptr) {
    memcpy(dest, name, namesz);
    // realloc leaves the new bytes undefined, so the padding is cleared explicitly, here and after
    // the descriptor.
    memset(dest + namesz, 0, padded_name - namesz);
    dest += padded_name;
  }
  // The guard lets a caller pass a NULL input with size 0, which memcpy must not be given.
  if (desc != 0) memcpy(dest, input, desc);
  memset(dest + desc, 0, padded_desc - desc);
  return grown;
}

// The record's layout belongs to the target, so the backend builds the note. If it has no writer
// or the writer returns NULL, the buffer is freed and NULL returned, so the caller must not free
// it again; the append routine, by contrast, leaves it alone on failure.
char *zorv_elfcore_write_prpsinfo(zorv *zfile, char *buf, int *bufsiz, const char *fname,
                                  const char *psargs) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  if (bed->write_core_note != nullptr) {
    // The arguments after the note type depend on that type: two strings for 3, and a long, an int
    // and a register pointer for 1. The backend has to take them in the same order and types.
    char *ret = bed->write_core_note(zfile, buf, bufsiz, 3, fname, psargs);
    if (ret != nullptr) return ret;
  }
  free(buf);
  return nullptr;
}

char *zorv_elfcore_write_prstatus(zorv *zfile, char *buf, int *bufsiz, long pid, int cursig,
                                  const void *gregs) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  if (bed->write_core_note != nullptr) {
    char *ret = bed->write_core_note(zfile, buf, bufsiz, 1, pid, cursig, gregs);
    if (ret != nullptr) return ret;
  }
  // As with the process-info writer, failure uses up the buffer and any notes gathered in it.
  free(buf);
  return nullptr;
}

// The caller chooses the word size by calling this or the 64-bit form; the backend says just how
// wide the user and group ids are. Failure leaves the buffer to the caller, as in the append
// routine.
char *zorv_elfcore_write_linux_prpsinfo32(zorv *zfile, char *buf, int *bufsiz,
                                          const elf_internal_linux_prpsinfo *prpsinfo) {
  return write_linux_prpsinfo(zfile, buf, bufsiz, prpsinfo, false,
                              get_elf_backend_data(zfile)->linux_prpsinfo32_ugid16);
}

char *zorv_elfcore_write_linux_prpsinfo64(zorv *zfile, char *buf, int *bufsiz,
                                          const elf_internal_linux_prpsinfo *prpsinfo) {
  return write_linux_prpsinfo(zfile, buf, bufsiz, prpsinfo, true,
                              get_elf_backend_data(zfile)->linux_prpsinfo64_ugid16);
}

// For callers that have the section's name at hand, for instance when copying registers out of a
// section. The name must be the plain one from the table: .reg2/100 finds no row. An unknown name
// gives NULL with the buffer untouched.
char *zorv_elfcore_write_register_note(zorv *zfile, char *buf, int *bufsiz, const char *section,
                                       const void *data, int size) {
  const register_note *row = row_named(section);
  if (row == nullptr) return nullptr;
  return write_row(zfile, buf, bufsiz, *row, data, size);
}

char *zorv_elfcore_write_file_note(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                   int size) {
  return zorv_elfcore_append_note(zfile, buf, bufsiz, "CORE", int(NT_FILE), data, size);
}

// This and the wrappers below fix the section name and let the table supply owner and type. The
// lookup result is used without a test, so the name here must match a row exactly; renaming or
// removing a row means changing its wrapper as well.
char *zorv_elfcore_write_fpregset(zorv *zfile, char *buf, int *bufsiz, const void *data, int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg2"), data, size);
}
char *zorv_elfcore_write_prxfpreg(zorv *zfile, char *buf, int *bufsiz, const void *data, int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-xfp"), data, size);
}
// The one row whose owner write_row may replace, depending on the target's OS/ABI.
char *zorv_elfcore_write_xstate(zorv *zfile, char *buf, int *bufsiz, const void *data, int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-xstate"), data, size);
}
// The owner is FreeBSD on every target. The generic reader skips this row, so the note comes back
// as a section through the FreeBSD reader.
char *zorv_elfcore_write_x86_segbases(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                      int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-x86-segbases"), data, size);
}
char *zorv_elfcore_write_ppc_vmx(zorv *zfile, char *buf, int *bufsiz, const void *data, int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-ppc-vmx"), data, size);
}
char *zorv_elfcore_write_ppc_vsx(zorv *zfile, char *buf, int *bufsiz, const void *data, int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-ppc-vsx"), data, size);
}
char *zorv_elfcore_write_ppc_tar(zorv *zfile, char *buf, int *bufsiz, const void *data, int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-ppc-tar"), data, size);
}
char *zorv_elfcore_write_ppc_ppr(zorv *zfile, char *buf, int *bufsiz, const void *data, int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-ppc-ppr"), data, size);
}
char *zorv_elfcore_write_ppc_dscr(zorv *zfile, char *buf, int *bufsiz, const void *data, int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-ppc-dscr"), data, size);
}
char *zorv_elfcore_write_ppc_ebb(zorv *zfile, char *buf, int *bufsiz, const void *data, int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-ppc-ebb"), data, size);
}
char *zorv_elfcore_write_ppc_pmu(zorv *zfile, char *buf, int *bufsiz, const void *data, int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-ppc-pmu"), data, size);
}
char *zorv_elfcore_write_ppc_tm_cgpr(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-ppc-tm-cgpr"), data, size);
}
char *zorv_elfcore_write_ppc_tm_cfpr(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-ppc-tm-cfpr"), data, size);
}
char *zorv_elfcore_write_ppc_tm_cvmx(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-ppc-tm-cvmx"), data, size);
}
char *zorv_elfcore_write_ppc_tm_cvsx(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-ppc-tm-cvsx"), data, size);
}
char *zorv_elfcore_write_ppc_tm_spr(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                    int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-ppc-tm-spr"), data, size);
}
char *zorv_elfcore_write_ppc_tm_ctar(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-ppc-tm-ctar"), data, size);
}
char *zorv_elfcore_write_ppc_tm_cppr(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-ppc-tm-cppr"), data, size);
}
char *zorv_elfcore_write_ppc_tm_cdscr(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                      int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-ppc-tm-cdscr"), data, size);
}
// The data is passed through as given; neither its size nor its layout is compared with what the
// register set should have.
char *zorv_elfcore_write_s390_high_gprs(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                        int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-s390-high-gprs"), data, size);
}
char *zorv_elfcore_write_s390_timer(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                    int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-s390-timer"), data, size);
}
char *zorv_elfcore_write_s390_todcmp(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-s390-todcmp"), data, size);
}
char *zorv_elfcore_write_s390_todpreg(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                      int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-s390-todpreg"), data, size);
}
char *zorv_elfcore_write_s390_ctrs(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                   int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-s390-ctrs"), data, size);
}
char *zorv_elfcore_write_s390_prefix(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-s390-prefix"), data, size);
}
char *zorv_elfcore_write_s390_last_break(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                         int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-s390-last-break"), data, size);
}
char *zorv_elfcore_write_s390_system_call(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                          int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-s390-system-call"), data, size);
}
char *zorv_elfcore_write_s390_tdb(zorv *zfile, char *buf, int *bufsiz, const void *data, int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-s390-tdb"), data, size);
}
char *zorv_elfcore_write_s390_vxrs_low(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                       int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-s390-vxrs-low"), data, size);
}
char *zorv_elfcore_write_s390_vxrs_high(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                        int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-s390-vxrs-high"), data, size);
}
char *zorv_elfcore_write_s390_gs_cb(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                    int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-s390-gs-cb"), data, size);
}
char *zorv_elfcore_write_s390_gs_bc(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                    int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-s390-gs-bc"), data, size);
}
char *zorv_elfcore_write_arm_vfp(zorv *zfile, char *buf, int *bufsiz, const void *data, int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-arm-vfp"), data, size);
}
char *zorv_elfcore_write_aarch_tls(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                   int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-aarch-tls"), data, size);
}
char *zorv_elfcore_write_aarch_hw_break(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                        int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-aarch-hw-break"), data, size);
}
char *zorv_elfcore_write_aarch_hw_watch(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                        int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-aarch-hw-watch"), data, size);
}
char *zorv_elfcore_write_aarch_sve(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                   int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-aarch-sve"), data, size);
}
char *zorv_elfcore_write_aarch_pauth(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-aarch-pauth"), data, size);
}
char *zorv_elfcore_write_aarch_mte(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                   int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-aarch-mte"), data, size);
}
char *zorv_elfcore_write_aarch_ssve(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                    int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-aarch-ssve"), data, size);
}
char *zorv_elfcore_write_aarch_za(zorv *zfile, char *buf, int *bufsiz, const void *data, int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-aarch-za"), data, size);
}
char *zorv_elfcore_write_aarch_zt(zorv *zfile, char *buf, int *bufsiz, const void *data, int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-aarch-zt"), data, size);
}
char *zorv_elfcore_write_arc_v2(zorv *zfile, char *buf, int *bufsiz, const void *data, int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-arc-v2"), data, size);
}
// Owned by GDB and not LINUX, and read back on the same terms: the generic reader ignores this
// type under another owner.
char *zorv_elfcore_write_riscv_csr(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                   int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-riscv-csr"), data, size);
}
char *zorv_elfcore_write_loongarch_cpucfg(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                          int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-loongarch-cpucfg"), data, size);
}
char *zorv_elfcore_write_loongarch_lsx(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                       int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-loongarch-lsx"), data, size);
}
char *zorv_elfcore_write_loongarch_lasx(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                        int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-loongarch-lasx"), data, size);
}
char *zorv_elfcore_write_loongarch_lbt(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                       int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".reg-loongarch-lbt"), data, size);
}
// The descriptor is stored byte for byte under owner GDB, so text needs no terminator of its own:
// descsz records its exact length and the padding is not counted.
char *zorv_elfcore_write_target_description(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                            int size) {
  return write_row(zfile, buf, bufsiz, *row_named(".gdb-tdesc"), data, size);
}
