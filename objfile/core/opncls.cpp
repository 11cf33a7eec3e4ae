// Object descriptors: opening, creating and closing them.
//
// A descriptor is born zeroed with its own arena and an empty section table;
// an open call then picks its target vector, attaches a stream and enters it
// in the file cache. Closing runs the target's writer for an output, the
// target's clean-up and the stream's close, and then releases everything the
// descriptor holds: its arena (sections, symbols, names), the long-lived
// mappings recorded in its mapping blocks, the parsed archive member header
// and the record itself.
#include "objfile/core/opncls.h"

#include "utility/arena.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The library-wide descriptor counter; ids are never reused within a run.
uint32_t next_descriptor_id;

// One table serves the whole process. It is null until the ELF code registers it, and the callers
// then fall back as they do for a target that is not ELF.
const zorv_elf_hooks *elf_hooks;

// Callers test both the returned table and the single hook they need, as either may be null. A
// null target is accepted, so a failed target lookup can be passed straight in.
const zorv_elf_hooks *elf_hooks_for(const zorv_target *target) {
  if (target == nullptr || target->flavour != zorv_target_elf_flavour) return nullptr;
  return elf_hooks;
}

// A descriptor open for update counts as both readable and writable, while one with no direction
// yet is neither. Several checks below depend on this, such as the refusal to set the format of
// anything readable.
bool readable(const zorv *zfile) {
  return zfile->direction == read_direction || zfile->direction == both_direction;
}
bool writable(const zorv *zfile) {
  return zfile->direction == write_direction || zfile->direction == both_direction;
}

// The plus is looked for right behind the first letter, so "r+" means both directions while "r"
// only reads. Plain "w" and "a" fall through to writing.
zorv_direction direction_of_mode(const char *mode) {
  if ((mode[0] == 'r' || mode[0] == 'w' || mode[0] == 'a') && mode[1] == '+') return both_direction;
  if (mode[0] == 'r') return read_direction;
  return write_direction;
}

// Closes a caller's file descriptor on a failure path without losing the
// errno that explains the failure.
void close_keeping_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

} // namespace

static_assert(sizeof(asection) == 272,
              "asection changed: the size zorv_init reports is the library's ABI check");

// Only the pointer is kept, so the table must stay alive for as long as descriptors are used.
void _zorv_set_elf_hooks(const zorv_elf_hooks *hooks) {
  elf_hooks = hooks;
}
const zorv_elf_hooks *_zorv_get_elf_hooks() {
  return elf_hooks;
}

// ---------------------------------------------------------------------------
// Creation

zorv *_zorv_new_descriptor() {
  // Zeroed memory matters beyond tidiness: deletion tests the stream, mappings and other pointers
  // against null to learn what the descriptor has acquired so far.
  auto *nfile = static_cast<zorv *>(zorv_zmalloc(sizeof(zorv)));
  if (nfile == nullptr) return nullptr;

  if (!_zorv_lock()) {
    free(nfile);
    return nullptr;
  }
  // The counter is shared by all threads, so it is read and advanced under the lock; otherwise two
  // descriptors could get the same id.
  nfile->id = next_descriptor_id++;
  if (!_zorv_unlock()) {
    free(nfile);
    return nullptr;
  }

  nfile->memory = arena_create();
  if (nfile->memory == nullptr) {
    zorv_set_error(zorv_error_no_memory);
    free(nfile);
    return nullptr;
  }
  nfile->arch_info = &_zorv_default_arch_struct;
  // On failure the arena and record are released by hand, because the general deletion would also
  // free the section table that was never set up.
  if (!zorv_hash_table_init_with_size(&nfile->section_table, _zorv_section_hash_newfunc,
                                      sizeof(section_hash_entry), 13)) {
    arena_destroy(nfile->memory);
    free(nfile);
    return nullptr;
  }
  // Zero would be a valid file descriptor, so the zeroed field needs an explicit value for "none".
  nfile->plugin_fd = -1;
  return nfile;
}

zorv *_zorv_new_member_descriptor(zorv *archive) {
  // The members of an in-memory archive would have no stream to share.
  if (archive->flags & FILE_IN_MEMORY) {
    zorv_set_error(zorv_error_malformed_archive);
    return nullptr;
  }
  zorv *nfile = _zorv_new_descriptor();
  if (nfile == nullptr) return nullptr;
  nfile->target = archive->target;
  nfile->iovec = archive->iovec;
  // Only caller-supplied streams are copied into the member. A member of a cached archive keeps a
  // null stream, and that is what stops its deletion from closing the archive's file.
  if (archive->iovec == &_zorv_caller_iovec) nfile->stream = archive->stream;
  nfile->my_archive = archive;
  nfile->direction = read_direction;
  nfile->target_defaulted = archive->target_defaulted;
  nfile->lto_output = archive->lto_output;
  nfile->no_export = archive->no_export;
  return nfile;
}

// An fd other than -1 belongs to this function from the start and is closed on each failure path,
// so the caller must not close it again. With -1 the file is opened by name.
zorv *zorv_fopen(const char *filename, const char *target, const char *mode, int fd) {
  zorv *nfile = _zorv_new_descriptor();
  if (nfile == nullptr) {
    if (fd != -1) close_keeping_errno(fd);
    return nullptr;
  }

  if (zorv_find_target(target, nfile) == nullptr) {
    if (fd != -1) close_keeping_errno(fd);
    _zorv_delete_descriptor(nfile);
    return nullptr;
  }

  // Once fdopen succeeds the stream owns fd, so later failures close only the stream. When fdopen
  // fails, fd is still separate and has to be closed directly.
  FILE *stream = fd != -1 ? fdopen(fd, mode) : _zorv_real_fopen(filename, mode);
  if (stream == nullptr) {
    zorv_set_error(zorv_error_system_call);
    if (fd != -1) close_keeping_errno(fd);
    _zorv_delete_descriptor(nfile);
    return nullptr;
  }
  nfile->stream = stream;

  if (zorv_set_filename(nfile, filename) == nullptr) {
    fclose(stream);
    // The stream is already closed, and clearing the pointer keeps the deletion below from closing
    // it a second time.
    nfile->stream = nullptr;
    _zorv_delete_descriptor(nfile);
    return nullptr;
  }

  nfile->direction = direction_of_mode(mode);

  if (!zorv_cache_init(nfile)) {
    fclose(stream);
    nfile->stream = nullptr;
    _zorv_delete_descriptor(nfile);
    return nullptr;
  }
  nfile->opened_once = true;
  // Only a file opened by name can be closed and reopened by the cache.
  if (fd == -1) nfile->cacheable = true;
  // Mapping is tried only for files opened by name purely for reading. Its outcome is not checked,
  // so the open succeeds either way.
  if (fd == -1 && nfile->direction == read_direction) _zorv_cache_map_input(nfile);
  return nfile;
}

zorv *zorv_openr(const char *filename, const char *target) {
  return zorv_fopen(filename, target, "r", -1);
}

zorv *zorv_fdopenr(const char *filename, const char *target, int fd) {
  // This call both proves that fd is open and tells how it was opened, from which the matching
  // stdio mode is chosen.
  int fd_flags = fcntl(fd, F_GETFL, 0);
  if (fd_flags == -1) {
    close_keeping_errno(fd);
    zorv_set_error(zorv_error_system_call);
    return nullptr;
  }
  const char *mode;
  switch (fd_flags & O_ACCMODE) {
  case O_RDONLY:
    mode = "r";
    break;
  case O_WRONLY:
    // fdopen refuses an update mode on a descriptor that cannot be read;
    // "w" on an open descriptor does not truncate.
    mode = "w";
    break;
  case O_RDWR:
    mode = "r+";
    break;
  default:
    ZORV_FAIL();
  }
  return zorv_fopen(filename, target, mode, fd);
}

zorv *zorv_fdopenw(const char *filename, const char *target, int fd) {
  zorv *out = zorv_fdopenr(filename, target, fd);
  if (out == nullptr) return nullptr;
  // The read opener accepts a read-only fd, so the refusal has to come after it.
  if (!writable(out)) {
    // The stream owns fd now: closing the stream closes it, exactly once.
    zorv_cache_close(out);
    _zorv_delete_descriptor(out);
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  // An fd open for reading and writing arrives here with both directions. Narrowing it to writing
  // is needed because setting the format and file flags is refused on readable descriptors, and
  // closing gives execute bits only to pure outputs.
  out->direction = write_direction;
  return out;
}

zorv *zorv_openstreamr(const char *filename, const char *target, FILE *stream) {
  zorv *nfile = _zorv_new_descriptor();
  if (nfile == nullptr) return nullptr;
  if (zorv_find_target(target, nfile) == nullptr) {
    _zorv_delete_descriptor(nfile);
    return nullptr;
  }
  nfile->stream = stream;
  if (zorv_set_filename(nfile, filename) == nullptr) {
    // On failure the stream remains the caller's, so it is detached before deletion could close
    // it. On success it is the descriptor's to close.
    nfile->stream = nullptr;
    _zorv_delete_descriptor(nfile);
    return nullptr;
  }
  nfile->direction = read_direction;
  if (!zorv_cache_init(nfile)) {
    // The stream stays the caller's.
    nfile->stream = nullptr;
    _zorv_delete_descriptor(nfile);
    return nullptr;
  }
  return nfile;
}

zorv *zorv_openr_iovec(const char *filename, const char *target,
                       void *(*open_fn)(zorv *zfile, void *open_arg), void *open_arg,
                       file_ptr (*pread_fn)(zorv *zfile, void *stream, void *buf, file_ptr nbytes,
                                            file_ptr offset),
                       int (*close_fn)(zorv *zfile, void *stream),
                       int (*stat_fn)(zorv *zfile, void *stream, struct stat *sb)) {
  zorv *nfile = _zorv_new_descriptor();
  if (nfile == nullptr) return nullptr;
  if (zorv_find_target(target, nfile) == nullptr || zorv_set_filename(nfile, filename) == nullptr) {
    _zorv_delete_descriptor(nfile);
    return nullptr;
  }
  nfile->direction = read_direction;

  // The callback sees a descriptor that already has its target, name and direction. When it
  // returns null, no error is set here, and its own error stays in place.
  void *stream = open_fn(nfile, open_arg);
  if (stream == nullptr) {
    _zorv_delete_descriptor(nfile);
    return nullptr;
  }

  // The adapter record is allocated from the descriptor, so it needs no release of its own. It
  // also tracks the read position, since the caller's read function takes an explicit offset.
  auto *vec = static_cast<zorv_caller_stream *>(zorv_zalloc(nfile, sizeof(zorv_caller_stream)));
  if (vec == nullptr) {
    // Give the caller's stream back rather than leak it.
    if (close_fn != nullptr) close_fn(nfile, stream);
    _zorv_delete_descriptor(nfile);
    return nullptr;
  }
  vec->stream = stream;
  vec->pread = pread_fn;
  vec->close = close_fn;
  vec->stat = stat_fn;
  vec->where = 0;
  nfile->stream = vec;
  nfile->iovec = &_zorv_caller_iovec;
  return nfile;
}

zorv *zorv_openw(const char *filename, const char *target) {
  zorv *nfile = _zorv_new_descriptor();
  if (nfile == nullptr) return nullptr;
  if (zorv_find_target(target, nfile) == nullptr || zorv_set_filename(nfile, filename) == nullptr) {
    _zorv_delete_descriptor(nfile);
    return nullptr;
  }
  // The direction is set before the file is opened, while the descriptor still has no stream to
  // release if the opening fails.
  nfile->direction = write_direction;
  if (zorv_open_file(nfile) == nullptr) {
    zorv_set_error(zorv_error_system_call);
    _zorv_delete_descriptor(nfile);
    return nullptr;
  }
  return nfile;
}

zorv *zorv_create(const char *filename, zorv *templ) {
  // The target comes from the template; without one there is no target to
  // give the descriptor a format.
  if (templ == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  zorv *nfile = _zorv_new_descriptor();
  if (nfile == nullptr) return nullptr;
  if (zorv_set_filename(nfile, filename) == nullptr) {
    _zorv_delete_descriptor(nfile);
    return nullptr;
  }
  nfile->target = templ->target;
  // Without a direction the descriptor is not readable, so the format can be set below, and it is
  // still eligible for zorv_make_writable, which takes only this state.
  nfile->direction = no_direction;
  zorv_set_format(nfile, zorv_object);
  return nfile;
}

bool zorv_make_writable(zorv *zfile) {
  if (zfile->direction != no_direction) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  // The record is allocated before any field changes, so running out of memory leaves the
  // descriptor as it was. The buffer starts empty.
  auto *bim = static_cast<zorv_in_memory *>(zorv_malloc(sizeof(zorv_in_memory)));
  if (bim == nullptr) return false;
  bim->size = 0;
  bim->buffer = nullptr;
  zfile->stream = bim;
  zfile->flags |= FILE_IN_MEMORY;
  zfile->iovec = &_zorv_memory_iovec;
  zfile->origin = 0;
  zfile->direction = write_direction;
  zfile->where = 0;
  return true;
}

bool zorv_make_readable(zorv *zfile) {
  if (zfile->direction != write_direction || !(zfile->flags & FILE_IN_MEMORY)) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  // The order counts: the target's writer needs the sections and format data, so they may be
  // cleaned up and reset only after it has produced the bytes.
  if (!zfile->target->write_contents[zfile->format](zfile)) return false;
  if (!zfile->target->close_and_cleanup(zfile)) return false;
  // What the writer kept on the heap (string and symbol tables) goes with
  // the written side: the format data is dropped below.
  if (const zorv_elf_hooks *hooks = elf_hooks_for(zfile->target);
      hooks != nullptr && hooks->release_written_tables != nullptr)
    hooks->release_written_tables(zfile);

  // From here the descriptor is turned back into one whose format is unknown. The stream, the
  // in-memory flag and the name are kept, since the bytes just written are now the input.
  zfile->arch_info = &_zorv_default_arch_struct;
  zfile->where = 0;
  zfile->format = zorv_unknown;
  zfile->my_archive = nullptr;
  zfile->origin = 0;
  zfile->opened_once = false;
  zfile->mtime_set = false;
  zfile->cacheable = false;
  zfile->output_begun = false;
  zfile->target_defaulted = true;
  zfile->direction = read_direction;
  zfile->section_count = 0;
  zfile->usrdata = nullptr;
  zfile->tdata = nullptr;
  zfile->outsymbols = nullptr;
  zfile->symcount = 0;
  zfile->size = 0;
  zorv_section_list_clear(zfile);

  // Recognition reads those bytes back and sets up sections anew. The return value covers writing
  // and clean-up only, so a caller who needs an object has to look at the format.
  zorv_check_format(zfile, zorv_object);
  return true;
}

const char *zorv_set_filename(zorv *zfile, const char *filename) {
  if (filename == nullptr || zfile->memory == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  if (zfile->filename != nullptr) {
    // The cache reopens a closed file by its name, so that name must stay.
    if (zfile->stream == nullptr && (zfile->flags & FILE_CLOSED_BY_CACHE)) {
      zorv_set_error(zorv_error_invalid_operation);
      return nullptr;
    }
    // After a rename the new name may not lead to the file the stream has open, so the cache must
    // no longer close it and reopen it by name.
    zfile->cacheable = false;
  }
  size_t length = strlen(filename) + 1;
  // The new copy is complete before it replaces the old name, so a failed allocation keeps the old
  // one. The old copy stays in the arena until the arena goes.
  auto *copy = static_cast<char *>(zorv_alloc(zfile, length));
  if (copy == nullptr) return nullptr;
  memcpy(copy, filename, length);
  zfile->filename = copy;
  return copy;
}

// ---------------------------------------------------------------------------
// Closing

bool zorv_close(zorv *zfile) {
  bool written = true;
  // Contents are written while the stream and the target's data still exist. A failed write does
  // not stop the closing, so the descriptor is gone afterwards whatever this function returns.
  if (writable(zfile)) written = zfile->target->write_contents[zfile->format](zfile);
  bool closed = zorv_close_all_done(zfile);
  return written && closed;
}

bool zorv_close_all_done(zorv *zfile) {
  bool ok = zfile->target != nullptr ? zfile->target->close_and_cleanup(zfile) : true;

  // An executable output gets the execute bits its reader's umask allows.
  // An update of an existing file keeps the mode it had. The mode goes on the
  // open file where there is one: the name may no longer be that file's (an
  // output written under a temporary name and shown under its own).
  bool executable = zfile->direction == write_direction &&
                    (zfile->flags & (FILE_EXEC | FILE_DYNAMIC)) != 0;
  bool mode_set = false;
  if (ok && executable && zfile->iovec == &_zorv_cache_iovec && zfile->stream != nullptr) {
    int fd = fileno(static_cast<FILE *>(zfile->stream));
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
      // This is set even for something other than a regular file, so that the later attempt by
      // name is skipped too and a device keeps its mode.
      mode_set = true;
      if (S_ISREG(st.st_mode)) {
        // The umask can be read only by setting it, hence the call with 0 and the immediate
        // restore. With mask 022 a file of mode 0644 becomes 0755; with 077 it becomes 0744.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, (st.st_mode & 0777) | (0111 & ~mask));
      }
    }
  }
  // The close runs even when the clean-up failed, and its own failure is added to the result,
  // since buffered output may first fail to reach the disk here.
  if (zfile->iovec != nullptr) ok &= zfile->iovec->bclose(zfile) == 0;

  // With no open stream to ask, for instance because the cache had closed it, the mode is set by
  // name, and only after everything before it succeeded.
  if (ok && executable && !mode_set && zfile->filename != nullptr) {
    struct stat st;
    if (stat(zfile->filename, &st) == 0 && S_ISREG(st.st_mode)) {
      mode_t mask = umask(0);
      umask(mask);
      chmod(zfile->filename, (st.st_mode & 0777) | (0111 & ~mask));
    }
  }

  _zorv_delete_descriptor(zfile);
  return ok;
}

void _zorv_delete_descriptor(zorv *zfile) {
  // A descriptor freed without its close must not stay in the cache's ring.
  if (zfile->iovec == &_zorv_cache_iovec && zfile->stream != nullptr) zorv_cache_close(zfile);

  // Section contents are unmapped first, while the arena that holds the section records still
  // exists.
  if (const zorv_elf_hooks *hooks = elf_hooks_for(zfile->target);
      hooks != nullptr && hooks->unmap_section_contents != nullptr)
    hooks->unmap_section_contents(zfile);

  // The target's clean-up may release the arena itself.
  if (zfile->memory != nullptr && zfile->target != nullptr) zfile->target->free_cached_info(zfile);

  if (zfile->memory != nullptr) {
    zorv_hash_table_free(&zfile->section_table);
    arena_destroy(zfile->memory);
  } else {
    // With the arena already gone, the name is the heap copy made by _zorv_free_cached_info, so it
    // is freed on its own. Otherwise it was released together with the arena.
    free(const_cast<char *>(zfile->filename));
  }

  if (zfile->read_map != nullptr)
    munmap(const_cast<zorv_byte *>(zfile->read_map), size_t(zfile->read_map_size));
  for (zorv_mmapped *block = zfile->mmapped; block != nullptr;) {
    // The block is itself a mapped page, so its link has to be read before the page is unmapped.
    zorv_mmapped *next = block->next;
    for (uint32_t i = 0; i < block->next_entry; i++)
      munmap(block->entries[i].addr, block->entries[i].size);
    munmap(block, _zorv_page_size);
    block = next;
  }

  free(zfile->member_data);
  free(zfile);
}

bool _zorv_free_cached_info(zorv *zfile) {
  if (zfile->memory != nullptr) {
    // The name outlives the arena: the cache and messages still use it.
    char *name = nullptr;
    if (zfile->filename != nullptr) {
      size_t length = strlen(zfile->filename) + 1;
      name = static_cast<char *>(zorv_malloc(length));
      // Failing here, before anything is released, leaves the descriptor fully usable.
      if (name == nullptr) return false;
      memcpy(name, zfile->filename, length);
    }
    zfile->filename = name;
    zorv_hash_table_free(&zfile->section_table);
    arena_destroy(zfile->memory);
    // These pointers led into the arena that was just destroyed. The null memory pointer also
    // makes a second call do nothing and tells deletion that the name is now on the heap.
    zfile->sections = nullptr;
    zfile->section_last = nullptr;
    zfile->outsymbols = nullptr;
    zfile->tdata = nullptr;
    zfile->usrdata = nullptr;
    zfile->memory = nullptr;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Format and flags

bool zorv_set_format(zorv *zfile, zorv_format format) {
  if (readable(zfile) || zfile->format >= zorv_type_end || format >= zorv_type_end) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  // A format can be chosen once: asking for the same one again succeeds, asking for another fails
  // without a change.
  if (zfile->format != zorv_unknown) return zfile->format == format;
  // The format is stored before the target's handler runs, and goes back to unknown if the handler
  // fails, so that another attempt is possible.
  zfile->format = format;
  if (!zfile->target->set_format[format](zfile)) {
    zfile->format = zorv_unknown;
    return false;
  }
  return true;
}

bool zorv_set_file_flags(zorv *zfile, flagword flags) {
  if (zfile->format != zorv_object) {
    zorv_set_error(zorv_error_wrong_format);
    return false;
  }
  if (readable(zfile)) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  // Whether the bytes live in memory and whether the cache closed the
  // stream are the library's own state, not the caller's to change.
  constexpr flagword library_state = FILE_IN_MEMORY | FILE_CLOSED_BY_CACHE;
  // The caller's flags replace the old ones except for these two bits, which keep their present
  // value whether or not the caller passed them.
  zfile->flags = (flags & ~library_state) | (zfile->flags & library_state);
  if ((flags & zfile->target->object_flags) != flags) {
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }
  return true;
}

bool zorv_set_start_address(zorv *zfile, zorv_vma address) {
  zfile->start_address = address;
  return true;
}

// ---------------------------------------------------------------------------
// Start-up

unsigned int zorv_init() {
  // This also puts the default error and assert handlers back, so a program's own handlers have to
  // be installed after this call.
  zorv_clear_error();
  zorv_set_error_handler(_zorv_default_error_handler);
  zorv_set_assert_handler(_zorv_default_assert_handler);
  return sizeof(asection);
}

// ---------------------------------------------------------------------------
// Queries and small setters

int zorv_get_arch_size(zorv *zfile) {
  // 0 from the ELF format: a target without ELF class (made up by a test).
  if (const zorv_elf_hooks *hooks = elf_hooks_for(zfile->target);
      hooks != nullptr && hooks->arch_size != nullptr)
    if (int size = hooks->arch_size(zfile->target); size != 0) return size;
  // Without an answer from the ELF hooks the architecture's address width decides: anything above
  // 32 bits counts as 64.
  return zfile->arch_info->bits_per_address > 32 ? 64 : 32;
}

// The answer is 1 for sign extension, 0 for none, and -1 with an error for a target that is not
// known here, so it must not be used as a plain truth value.
int zorv_target_sign_extends_vma(zorv *zfile) {
  if (const zorv_elf_hooks *hooks = elf_hooks_for(zfile->target);
      hooks != nullptr && hooks->sign_extend_vma != nullptr)
    return hooks->sign_extend_vma(zfile->target);

  static const char *const sign_extending[] = {
      "pe-i386",           "pei-i386",           "pe-x86-64",           "pei-x86-64",
      "pe-aarch64-little", "pei-aarch64-little", "pe-arm-wince-little", "pei-arm-wince-little",
      "pei-loongarch64",   "pei-riscv64-little", "aixcoff-rs6000",      "aix5coff64-rs6000",
  };
  const char *name = zfile->target->name;
  for (const char *candidate : sign_extending)
    if (strcmp(name, candidate) == 0) return 1;
  // Only the first nine characters are compared, so "coff-go32-exe" matches as well.
  if (strncmp(name, "coff-go32", 9) == 0) return 1;
  if (strncmp(name, "mach-o", 6) == 0) return 0;
  zorv_set_error(zorv_error_wrong_format);
  return -1;
}

unsigned int zorv_get_gp_size(zorv *zfile) {
  if (zfile->format == zorv_object)
    if (const zorv_elf_hooks *hooks = elf_hooks_for(zfile->target);
        hooks != nullptr && hooks->get_gp_size != nullptr)
      return hooks->get_gp_size(zfile);
  // Zero stands for a descriptor that is not an object or whose target has no such hook; the
  // setter ignores the same cases silently.
  return 0;
}

void zorv_set_gp_size(zorv *zfile, unsigned int size) {
  if (zfile->format == zorv_object)
    if (const zorv_elf_hooks *hooks = elf_hooks_for(zfile->target);
        hooks != nullptr && hooks->set_gp_size != nullptr)
      hooks->set_gp_size(zfile, size);
}

zorv_vma _zorv_get_gp_value(zorv *zfile) {
  if (zfile != nullptr && zfile->format == zorv_object)
    if (const zorv_elf_hooks *hooks = elf_hooks_for(zfile->target);
        hooks != nullptr && hooks->get_gp_value != nullptr)
      return hooks->get_gp_value(zfile);
  return 0;
}

void _zorv_set_gp_value(zorv *zfile, zorv_vma value) {
  // The getter answers 0 for a null descriptor, but here it is treated as a programming error.
  if (zfile == nullptr) ZORV_FAIL();
  if (zfile->format == zorv_object)
    if (const zorv_elf_hooks *hooks = elf_hooks_for(zfile->target);
        hooks != nullptr && hooks->set_gp_value != nullptr)
      hooks->set_gp_value(zfile, value);
}

bool zorv_record_phdr(zorv *zfile, unsigned long type, bool flags_valid, flagword flags,
                      bool at_valid, zorv_vma at, bool includes_filehdr, bool includes_phdrs,
                      unsigned int count, asection **sections) {
  const zorv_elf_hooks *hooks = elf_hooks_for(zfile->target);
  // A target without program headers has nothing to record, so the request counts as done.
  if (hooks == nullptr || hooks->record_phdr == nullptr) return true;
  // The address arrives in target bytes and is stored in octets: with two octets per byte, 0x100
  // becomes 0x200.
  at *= zorv_octets_per_byte(zfile, nullptr);
  return hooks->record_phdr(zfile, type, flags_valid, flags, at_valid, at, includes_filehdr,
                            includes_phdrs, count, sections);
}

zorv_vma zorv_target_max_page_size(const char *target_name) {
  // A name that matches no target gives a null pointer, for which no hooks are found, so the
  // answer is 0 just as for a target that is not ELF.
  const zorv_target *target = zorv_find_target(target_name, nullptr);
  if (const zorv_elf_hooks *hooks = elf_hooks_for(target);
      hooks != nullptr && hooks->max_page_size != nullptr)
    return hooks->max_page_size(target);
  return 0;
}

zorv_vma zorv_target_common_page_size(const char *target_name) {
  const zorv_target *target = zorv_find_target(target_name, nullptr);
  if (const zorv_elf_hooks *hooks = elf_hooks_for(target);
      hooks != nullptr && hooks->common_page_size != nullptr)
    return hooks->common_page_size(target);
  return 0;
}

bool zorv_alt_mach_code(zorv *zfile, int alternative) {
  if (const zorv_elf_hooks *hooks = elf_hooks_for(zfile->target);
      hooks != nullptr && hooks->alt_mach_code != nullptr)
    return hooks->alt_mach_code(zfile, alternative);
  return false;
}

zorv_link_info *_zorv_get_link_info(zorv *zfile) {
  if (const zorv_elf_hooks *hooks = elf_hooks_for(zfile->target);
      hooks != nullptr && hooks->get_link_info != nullptr)
    return hooks->get_link_info(zfile);
  return nullptr;
}

zorv *zorv_from_remote_memory(zorv *templ, zorv_vma ehdr_vma, zorv_size_type size,
                              zorv_vma *loadbase, zorv_read_memory_fn read_memory) {
  if (const zorv_elf_hooks *hooks = elf_hooks_for(templ->target);
      hooks != nullptr && hooks->from_remote_memory != nullptr)
    return hooks->from_remote_memory(templ, ehdr_vma, size, loadbase, read_memory);
  // There is no generic way to build an object from memory, so a target without the hook fails
  // with an error.
  zorv_set_error(zorv_error_invalid_operation);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Core files

const char *zorv_core_file_failing_command(zorv *zfile) {
  if (zfile->format != zorv_core) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  return zfile->target->core_file_failing_command(zfile);
}

// A zero result also stands for a descriptor that is not a core file, in which case the error is
// set.
int zorv_core_file_failing_signal(zorv *zfile) {
  if (zfile->format != zorv_core) {
    zorv_set_error(zorv_error_invalid_operation);
    return 0;
  }
  return zfile->target->core_file_failing_signal(zfile);
}

int zorv_core_file_pid(zorv *zfile) {
  if (zfile->format != zorv_core) {
    zorv_set_error(zorv_error_invalid_operation);
    return 0;
  }
  return zfile->target->core_file_pid(zfile);
}

bool zorv_core_file_matches_executable(zorv *core, zorv *exec) {
  // Both formats must have been recognized before, because the target's comparison is reached only
  // for a core file and an object.
  if (core->format != zorv_core || exec->format != zorv_object) {
    zorv_set_error(zorv_error_wrong_format);
    return false;
  }
  return core->target->core_file_matches_executable(core, exec);
}

bool _zorv_generic_core_file_matches_executable(zorv *core, zorv *exec) {
  // Without both names there is nothing to contradict the match.
  if (core == nullptr || exec == nullptr) return true;
  const char *core_path = zorv_core_file_failing_command(core);
  const char *exec_path = zorv_get_filename(exec);
  if (core_path == nullptr || exec_path == nullptr) return true;
  // Only the last path components are compared, because the command may have been started through
  // another path: "/usr/bin/ls" matches "./ls".
  return strcmp(base_name(core_path), base_name(exec_path)) == 0;
}
