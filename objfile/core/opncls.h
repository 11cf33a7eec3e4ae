// Object descriptors: opening, creating and closing them.
//
// Every file the library touches -- an input opened by name or from an open
// file descriptor or stream, an archive member, the output, a file that lives
// only in memory, a scratch descriptor with no file -- is one `zorv`. Each
// descriptor owns an arena from which everything hanging off it is
// allocated, so closing it releases all of that in one step. Closing an
// output first has its target write the contents, and makes an executable
// output executable.
#pragma once

#include "objfile/core/zorv.h"

// Creation and opening: a descriptor, or NULL with the error code set.
zorv *_zorv_new_descriptor();
zorv *_zorv_new_member_descriptor(zorv *archive);
zorv *zorv_fopen(const char *filename, const char *target, const char *mode, int fd);
zorv *zorv_openr(const char *filename, const char *target);
zorv *zorv_fdopenr(const char *filename, const char *target, int fd);
zorv *zorv_fdopenw(const char *filename, const char *target, int fd);
zorv *zorv_openstreamr(const char *filename, const char *target, FILE *stream);
zorv *zorv_openr_iovec(const char *filename, const char *target,
                       void *(*open_fn)(zorv *zfile, void *open_arg), void *open_arg,
                       file_ptr (*pread_fn)(zorv *zfile, void *stream, void *buf, file_ptr nbytes,
                                            file_ptr offset),
                       int (*close_fn)(zorv *zfile, void *stream),
                       int (*stat_fn)(zorv *zfile, void *stream, struct stat *sb));
zorv *zorv_openw(const char *filename, const char *target);
zorv *zorv_create(const char *filename, zorv *templ);
bool zorv_make_writable(zorv *zfile);
bool zorv_make_readable(zorv *zfile);
const char *zorv_set_filename(zorv *zfile, const char *filename);

// Closing. The descriptor is freed in every case.
bool zorv_close(zorv *zfile);
bool zorv_close_all_done(zorv *zfile);
void _zorv_delete_descriptor(zorv *zfile);
bool _zorv_free_cached_info(zorv *zfile);

// Format and flags.
bool zorv_set_format(zorv *zfile, zorv_format format);
bool zorv_set_file_flags(zorv *zfile, flagword flags);
bool zorv_set_start_address(zorv *zfile, zorv_vma address);

// Start-up: clears the error state, installs the default handlers and returns
// sizeof(asection) as compiled into the library.
unsigned int zorv_init();

// Queries and small setters.
int zorv_get_arch_size(zorv *zfile);
int zorv_target_sign_extends_vma(zorv *zfile);
unsigned int zorv_get_gp_size(zorv *zfile);
void zorv_set_gp_size(zorv *zfile, unsigned int size);
zorv_vma _zorv_get_gp_value(zorv *zfile);
void _zorv_set_gp_value(zorv *zfile, zorv_vma value);
bool zorv_record_phdr(zorv *zfile, unsigned long type, bool flags_valid, flagword flags,
                      bool at_valid, zorv_vma at, bool includes_filehdr, bool includes_phdrs,
                      unsigned int count, asection **sections);
zorv_vma zorv_target_max_page_size(const char *target_name);
zorv_vma zorv_target_common_page_size(const char *target_name);
bool zorv_alt_mach_code(zorv *zfile, int alternative);
zorv_link_info *_zorv_get_link_info(zorv *zfile);
using zorv_read_memory_fn = int (*)(zorv_vma vma, zorv_byte *buf, zorv_size_type len);
zorv *zorv_from_remote_memory(zorv *templ, zorv_vma ehdr_vma, zorv_size_type size,
                              zorv_vma *loadbase, zorv_read_memory_fn read_memory);

// Core files.
const char *zorv_core_file_failing_command(zorv *zfile);
int zorv_core_file_failing_signal(zorv *zfile);
int zorv_core_file_pid(zorv *zfile);
bool zorv_core_file_matches_executable(zorv *core, zorv *exec);
bool _zorv_generic_core_file_matches_executable(zorv *core, zorv *exec);

// The parts of the operations above that live in the ELF format's private
// data. The ELF format installs them once at start-up; until it has, ELF
// descriptors are treated like those of any other flavour.
struct zorv_elf_hooks {
  int (*arch_size)(const zorv_target *target);       // 32 or 64 from the class record; 0 none
  int (*sign_extend_vma)(const zorv_target *target); // the back end's flag: 1 or 0
  zorv_vma (*max_page_size)(const zorv_target *target);
  zorv_vma (*common_page_size)(const zorv_target *target);
  unsigned int (*get_gp_size)(zorv *zfile);
  void (*set_gp_size)(zorv *zfile, unsigned int size);
  zorv_vma (*get_gp_value)(zorv *zfile);
  void (*set_gp_value)(zorv *zfile, zorv_vma value);
  // Appends a segment-map record (load address already scaled to octets).
  bool (*record_phdr)(zorv *zfile, unsigned long type, bool flags_valid, flagword flags,
                      bool at_valid, zorv_vma at, bool includes_filehdr, bool includes_phdrs,
                      unsigned int count, asection **sections);
  bool (*alt_mach_code)(zorv *zfile, int alternative);
  zorv_link_info *(*get_link_info)(zorv *zfile);
  zorv *(*from_remote_memory)(zorv *templ, zorv_vma ehdr_vma, zorv_size_type size,
                              zorv_vma *loadbase, zorv_read_memory_fn read_memory);
  // Unmaps the section contents that the ELF section data records as mapped;
  // called when an ELF descriptor is freed.
  void (*unmap_section_contents)(zorv *zfile);
  // Frees the heap tables the writer left in the format data (the section
  // name table, the symbol table); called when a written in-memory file is
  // made readable, which drops that data.
  void (*release_written_tables)(zorv *zfile);
};
void _zorv_set_elf_hooks(const zorv_elf_hooks *hooks);
const zorv_elf_hooks *_zorv_get_elf_hooks();
