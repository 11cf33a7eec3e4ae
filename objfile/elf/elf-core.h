// Notes of ELF core files: the pseudo-sections and core information made
// from them, and writers that append notes to a growing buffer.
#pragma once

#include "objfile/elf/elf.h"

// A "<name>/<thread>" section over a note's bytes and, when none exists yet,
// the plain `name` one.
bool _zorv_elfcore_make_pseudo_section(zorv *zfile, const char *name, size_t size,
                                       file_ptr filepos);
// Makes a section called `name` like `sect` unless one exists.
bool _zorv_elfcore_maybe_make_section(zorv *zfile, const char *name, asection *sect);
// A NUL-terminated copy in the file's memory of at most `max` bytes.
char *_zorv_elfcore_strndup(zorv *zfile, const char *start, size_t max);
// The ".auxv" section over the descriptor from `offset` on.
bool _zorv_elfcore_make_auxv_section(zorv *zfile, Elf_Internal_Note *note, size_t offset);
bool _zorv_elfcore_read_win32pstatus(zorv *zfile, Elf_Internal_Note *note);

// The process-info record of a Linux core.
struct elf_internal_linux_prpsinfo {
  // A nice value can be negative, and plain char is unsigned on some hosts, so code that compares
  // or prints `pr_nice` must not count on its sign; copying the byte is unaffected.
  char pr_state;
  char pr_sname;
  char pr_zomb;
  char pr_nice;
  // Linux stores this field in 4 bytes in a 32-bit record and in 8 bytes in a 64-bit one, which
  // moves everything after it. The struct is therefore a host-side holder and cannot be copied
  // into a note as it lies in memory.
  unsigned long pr_flag;
  // Some 32-bit Linux targets store these ids in 16 bits, so a value such as 70000 fits here but
  // not in their record.
  unsigned int pr_uid;
  unsigned int pr_gid;
  int pr_pid, pr_ppid, pr_pgrp, pr_sid;
  // The Linux record has 16 bytes for the name and 80 for the arguments. The extra byte in each
  // array leaves room for a terminator here even when the record's field is full: a 16-character
  // name ends with its NUL at index 16.
  char pr_fname[16 + 1];
  char pr_psargs[80 + 1];
};

// Appends one note; the buffer grows with realloc and belongs to the caller.
char *zorv_elfcore_append_note(zorv *zfile, char *buf, int *bufsiz, const char *name, int type,
                               const void *input, int size);
// As with the other writers, the returned pointer must replace the caller's: realloc may move the
// block, and the old `buf` is then dangling. `bufsiz` goes in and out, so the same variable has to
// be passed along a chain of calls.
char *zorv_elfcore_write_prpsinfo(zorv *zfile, char *buf, int *bufsiz, const char *fname,
                                  const char *psargs);
// No size goes with `gregs`, unlike the `data` and `size` pairs below, so the caller must supply a
// register block as long as the target's process-status record expects.
char *zorv_elfcore_write_prstatus(zorv *zfile, char *buf, int *bufsiz, long pid, int cursig,
                                  const void *gregs);
// The choice between this writer and the 64-bit one follows the word size of the process in the
// core, not that of the host, because the two records place their fields differently.
char *zorv_elfcore_write_linux_prpsinfo32(zorv *zfile, char *buf, int *bufsiz,
                                          const elf_internal_linux_prpsinfo *prpsinfo);
char *zorv_elfcore_write_linux_prpsinfo64(zorv *zfile, char *buf, int *bufsiz,
                                          const elf_internal_linux_prpsinfo *prpsinfo);
// The note of a register pseudo-section name; null for a name without one.
char *zorv_elfcore_write_register_note(zorv *zfile, char *buf, int *bufsiz, const char *section,
                                       const void *data, int size);
// There is no section name or thread among the parameters: on Linux the list of mapped files
// belongs to the whole process, so one such note serves a core with many threads.
char *zorv_elfcore_write_file_note(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);

// One writer per register pseudo-section.
char *zorv_elfcore_write_fpregset(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_prxfpreg(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
// An XSAVE area has no single length, since it depends on the state components enabled on the
// processor. `size` has to come from the actual area rather than from a fixed structure.
char *zorv_elfcore_write_xstate(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_x86_segbases(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                      int size);
char *zorv_elfcore_write_ppc_vmx(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
// The Linux set has just the halves of the first 32 registers that the floating-point registers do
// not overlay, 32 * 8 = 256 bytes, so rebuilding a full register takes this note and the
// floating-point one.
char *zorv_elfcore_write_ppc_vsx(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_ppc_tar(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_ppc_ppr(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_ppc_dscr(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_ppc_ebb(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_ppc_pmu(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
// The checkpointed sets hold the values that an aborted transaction goes back to, while the plain
// sets hold the running ones. Swapping them gives a well-formed core with the wrong registers.
char *zorv_elfcore_write_ppc_tm_cgpr(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size);
char *zorv_elfcore_write_ppc_tm_cfpr(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size);
char *zorv_elfcore_write_ppc_tm_cvmx(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size);
char *zorv_elfcore_write_ppc_tm_cvsx(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size);
char *zorv_elfcore_write_ppc_tm_spr(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                    int size);
char *zorv_elfcore_write_ppc_tm_ctar(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size);
char *zorv_elfcore_write_ppc_tm_cppr(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size);
char *zorv_elfcore_write_ppc_tm_cdscr(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                      int size);
// A 31-bit s390 process has the low 32 bits of its registers in the ordinary set; this one adds
// the upper halves, 16 * 4 = 64 bytes.
char *zorv_elfcore_write_s390_high_gprs(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                        int size);
char *zorv_elfcore_write_s390_timer(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                    int size);
char *zorv_elfcore_write_s390_todcmp(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size);
char *zorv_elfcore_write_s390_todpreg(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                      int size);
char *zorv_elfcore_write_s390_ctrs(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_s390_prefix(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size);
char *zorv_elfcore_write_s390_last_break(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                         int size);
char *zorv_elfcore_write_s390_system_call(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                          int size);
char *zorv_elfcore_write_s390_tdb(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
// Covers the low 64 bits of vector registers 0 to 15, 16 * 8 = 128 bytes; their other halves are
// the floating-point registers.
char *zorv_elfcore_write_s390_vxrs_low(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                       int size);
// Registers 16 to 31 are stored whole, 16 * 16 = 256 bytes, because no floating-point register
// overlays them.
char *zorv_elfcore_write_s390_vxrs_high(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                        int size);
char *zorv_elfcore_write_s390_gs_cb(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                    int size);
char *zorv_elfcore_write_s390_gs_bc(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                    int size);
char *zorv_elfcore_write_arm_vfp(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_aarch_tls(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_aarch_hw_break(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                        int size);
char *zorv_elfcore_write_aarch_hw_watch(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                        int size);
// The vector length differs between processors, so the Linux set starts with a header stating it,
// and `size` must cover the header as well as the registers.
char *zorv_elfcore_write_aarch_sve(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_aarch_pauth(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                     int size);
char *zorv_elfcore_write_aarch_mte(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_aarch_ssve(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                    int size);
// ZA is a square matrix as wide as the streaming vector, so its data grows quadratically: 32-byte
// vectors give 1024 bytes and 64-byte vectors 4096, besides the header.
char *zorv_elfcore_write_aarch_za(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_aarch_zt(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_arc_v2(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_riscv_csr(zorv *zfile, char *buf, int *bufsiz, const void *data, int size);
char *zorv_elfcore_write_loongarch_cpucfg(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                          int size);
char *zorv_elfcore_write_loongarch_lsx(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                       int size);
// The 256-bit registers contain the 128-bit LSX ones as their low halves, so this set is 32 * 32 =
// 1024 bytes against 512 and partly repeats the other.
char *zorv_elfcore_write_loongarch_lasx(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                        int size);
char *zorv_elfcore_write_loongarch_lbt(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                       int size);
char *zorv_elfcore_write_target_description(zorv *zfile, char *buf, int *bufsiz, const void *data,
                                            int size);
