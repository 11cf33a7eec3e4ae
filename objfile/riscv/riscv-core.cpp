// RISC-V core-file notes.
//
// A core file (a dumped process image) describes the process in "CORE"
// notes: NT_PRSTATUS holds the signal that killed it, its thread id and the
// general registers; NT_PRPSINFO the process id, the program name and the
// command line. The generic ELF core code finds the notes; the layouts of
// their descriptors are the target's, and these hooks read and write them.
// Sizes and offsets differ between RV64 and RV32 only through the width of
// longs and pointers in the kernel's records.
#include "objfile/riscv/elfnn-riscv-link.h"

#include "objfile/core/libzorv.h"

#include <cstdarg>
#include <cstring>

namespace {

constexpr int NT_PRSTATUS = 1;
constexpr int NT_PRPSINFO = 3;

// The layout of the two notes for one word size.
struct core_layout {
  size_t prstatus_size;
  size_t pr_cursig; // 16-bit
  size_t pr_pid;    // 32-bit
  size_t pr_reg;
  size_t pr_reg_size;
  size_t prpsinfo_size;
  size_t psinfo_pid; // 32-bit
  size_t pr_fname;
  size_t pr_psargs;
};

constexpr size_t pr_fname_size = 16;
constexpr size_t pr_psargs_size = 80;

constexpr core_layout rv64_layout = {376, 12, 32, 112, 256, 136, 24, 40, 56};
constexpr core_layout rv32_layout = {204, 12, 24, 72, 128, 128, 16, 32, 48};

const core_layout &layout_of(const zorv *zfile) {
  return riscv_elf_word_bytes(zfile) == 8 ? rv64_layout : rv32_layout;
}

} // namespace

bool riscv_elf_grok_prstatus(zorv *zfile, Elf_Internal_Note *note) {
  const core_layout &l = layout_of(zfile);
  if (note->descsz != l.prstatus_size) return false;
  elf_core_data *core = elf_tdata(zfile)->core;
  if (core == nullptr) return false;
  core->signal = int32_t(zorv_get_16(zfile, note->descdata + l.pr_cursig));
  core->lwpid = int32_t(zorv_get_32(zfile, note->descdata + l.pr_pid));
  return _zorv_elfcore_make_pseudo_section(zfile, ".reg", l.pr_reg_size,
                                           note->descpos + file_ptr(l.pr_reg));
}

bool riscv_elf_grok_psinfo(zorv *zfile, Elf_Internal_Note *note) {
  const core_layout &l = layout_of(zfile);
  if (note->descsz != l.prpsinfo_size) return false;
  elf_core_data *core = elf_tdata(zfile)->core;
  if (core == nullptr) return false;
  core->pid = int32_t(zorv_get_32(zfile, note->descdata + l.psinfo_pid));
  core->program = _zorv_elfcore_strndup(zfile, note->descdata + l.pr_fname, pr_fname_size);
  core->command = _zorv_elfcore_strndup(zfile, note->descdata + l.pr_psargs, pr_psargs_size);
  // Some kernels leave a blank after the last argument; one is dropped.
  if (char *command = core->command) {
    size_t n = std::strlen(command);
    if (n > 0 && command[n - 1] == ' ') command[n - 1] = '\0';
  }
  return true;
}

char *riscv_elf_write_core_note(zorv *zfile, char *buf, int *bufsiz, int note_type, ...) {
  const core_layout &l = layout_of(zfile);
  // Large enough for either note of either word size.
  char data[376];
  std::va_list ap;
  switch (note_type) {
  case NT_PRPSINFO: {
    va_start(ap, note_type);
    const char *fname = va_arg(ap, const char *);
    const char *psargs = va_arg(ap, const char *);
    va_end(ap);
    std::memset(data, 0, l.prpsinfo_size);
    if (fname != nullptr) std::strncpy(data + l.pr_fname, fname, pr_fname_size);
    if (psargs != nullptr) std::strncpy(data + l.pr_psargs, psargs, pr_psargs_size);
    return zorv_elfcore_append_note(zfile, buf, bufsiz, "CORE", note_type, data,
                                    int(l.prpsinfo_size));
  }
  case NT_PRSTATUS: {
    va_start(ap, note_type);
    long pid = va_arg(ap, long);
    int cursig = va_arg(ap, int);
    const void *greg = va_arg(ap, const void *);
    va_end(ap);
    std::memset(data, 0, l.prstatus_size);
    zorv_put_32(zfile, uint64_t(pid), data + l.pr_pid);
    zorv_put_16(zfile, uint64_t(cursig), data + l.pr_cursig);
    if (greg != nullptr) std::memcpy(data + l.pr_reg, greg, l.pr_reg_size);
    return zorv_elfcore_append_note(zfile, buf, bufsiz, "CORE", note_type, data,
                                    int(l.prstatus_size));
  }
  default:
    return nullptr;
  }
}
