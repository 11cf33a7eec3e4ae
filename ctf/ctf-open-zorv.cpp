// Opening CTF from where it lives: the ".ctf" section of an object file
// opened by the object-file library, a file holding a raw dictionary (of
// either byte order), a CTF archive file, or an object file named by path.
//
// The object file's ELF symbol and string tables travel with the CTF data,
// so that symbol lookups can map symbols to their entries in the
// symbol-type sections. Which tables those are the dictionary's header says:
// the dynamic ones (.dynsym, .dynstr) or the static ones.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ctf/ctf-impl.h"
#include "objfile/core/format.h"
#include "objfile/core/opncls.h"
#include "objfile/core/section.h"
#include "objfile/core/zorvio.h"
#include "objfile/elf/elf.h"

namespace {

const char *zorv_errtext() {
  return zorv_error_message(zorv_get_error());
}

void ctf_zorv_close(ctf_archive_t *, void *arg) {
  auto *zfile = static_cast<zorv *>(arg);
  if (!zorv_close_all_done(zfile))
    ctf_queue_message(nullptr, 0, 0, "cannot close ZORV: %s", zorv_errtext());
}

// Whether a section's contents can be read whole: it has contents, and an
// uncompressed one is no larger than the file holding it.
bool readable_section(zorv *zfile, const asection *sec) {
  if (!(sec->flags & SEC_HAS_CONTENTS)) return false;
  ufile_ptr filesize = zorv_get_file_size(zfile);
  zorv_size_type size = sec->rawsize > sec->size ? sec->rawsize : sec->size;
  return sec->compress_status != COMPRESS_SECTION_NONE || filesize == 0 || size <= filesize;
}

ctf_archive_t *zorv_failure(const char *what, int *errp) {
  ctf_queue_message(nullptr, 0, ECTF_FMT, "ctf_zorvopen(): %s: %s", what, zorv_errtext());
  return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, ECTF_FMT));
}

} // namespace

ctf_archive_t *ctf_zorvopen_ctfsect(zorv *zfile, const ctf_sect_t *ctfsect, int *errp) {
  ctf_debug_init();
  if (ctfsect->cts_data == nullptr) return zorv_failure("CTF section is NULL", errp);

  const ctf_preamble_t *preamble = ctf_arc_bufpreamble(ctfsect);
  bool dynamic = false;
  // The preamble may lie at any alignment: read its flags byte.
  if (preamble != nullptr)
    dynamic = (reinterpret_cast<const unsigned char *>(preamble)[3] & CTF_F_DYNSTR) != 0;
  const char *symtab_name = dynamic ? ".dynsym" : ".symtab";
  const char *strtab_name = dynamic ? ".dynstr" : ".strtab";

  ctf_sect_t symsect{}, strsect{};
  unsigned char *symdata = nullptr;
  zorv_byte *owned_strdata = nullptr;
  bool have_symsect = false, have_strsect = false;

  Elf_Internal_Shdr *symhdr = nullptr;
  if (zorv_get_flavour(zfile) == zorv_target_elf_flavour && elf_tdata(zfile) != nullptr)
    symhdr = dynamic ? &elf_tdata(zfile)->dynsymtab_hdr : &elf_tdata(zfile)->symtab_hdr;
  if (symhdr != nullptr && symhdr->sh_size != 0 && symhdr->sh_entsize != 0) {
    size_t symsize = get_elf_backend_data(zfile)->s->sizeof_sym;
    if (symhdr->sh_entsize != symsize)
      return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, ECTF_SYMTAB));
    size_t count = symhdr->sh_size / symsize;
    ufile_ptr filesize = zorv_get_file_size(zfile);
    if (filesize != 0 && symhdr->sh_size > filesize) {
      zorv_set_error(zorv_error_file_truncated);
      return zorv_failure("cannot read symbol table", errp);
    }
    symdata = static_cast<unsigned char *>(malloc(count == 0 ? 1 : count * symsize));
    if (symdata == nullptr) return zorv_failure("cannot malloc symbol table", errp);
    Elf_Internal_Sym *isyms = zorv_elf_get_elf_syms(zfile, symhdr, count, 0, nullptr, symdata,
                                                    nullptr);
    if (isyms == nullptr) {
      free(symdata);
      return zorv_failure("cannot read symbol table", errp);
    }
    free(isyms);
    symsect = {symtab_name, symdata, count * symsize, symsize};
    have_symsect = true;

    uint32_t link = symhdr->sh_link;
    elf_object_data *tdata = elf_tdata(zfile);
    if (link != 0 && link < tdata->num_sections && tdata->section_headers[link] != nullptr) {
      Elf_Internal_Shdr *strhdr = tdata->section_headers[link];
      // Only a string table is read as one (a link back to the symbol
      // table itself would have its symbols cached as strings).
      if (strhdr->sh_type != 3 /* SHT_STRTAB */ || strhdr == symhdr) {
        free(symdata);
        zorv_set_error(zorv_error_bad_value);
        return zorv_failure("cannot read string table", errp);
      }
      const char *strs = strhdr->contents != nullptr
                             ? reinterpret_cast<const char *>(strhdr->contents)
                             : zorv_elf_load_string_section(zfile, link);
      if (strs == nullptr) {
        free(symdata);
        return zorv_failure("cannot read string table", errp);
      }
      strsect = {strtab_name, strs, size_t(strhdr->sh_size), 1};
      have_strsect = true;
    }
  } else if (asection *strsec = zorv_get_section_by_name(zfile, strtab_name)) {
    if (!readable_section(zfile, strsec)) {
      zorv_set_error(zorv_error_file_truncated);
      return zorv_failure("cannot read string table", errp);
    }
    if (!zorv_malloc_and_get_section(zfile, strsec, &owned_strdata))
      return zorv_failure("cannot read string table", errp);
    size_t size = strsec->rawsize > strsec->size ? strsec->rawsize : strsec->size;
    strsect = {strtab_name, owned_strdata, size, 1};
    have_strsect = true;
  }

  // A symbol table is of no use without its strings.
  if (!have_strsect && have_symsect) {
    free(symdata);
    symdata = nullptr;
    have_symsect = false;
  }
  ctf_archive_t *arc = ctf_arc_bufopen(ctfsect, have_symsect ? &symsect : nullptr,
                                       have_strsect ? &strsect : nullptr, errp);
  if (arc == nullptr) {
    free(symdata);
    free(owned_strdata);
    return nullptr;
  }
  ctf_arc_set_owned_sections(arc, nullptr, symdata, owned_strdata);
  ctf_arc_symsect_endianness(arc, zorv_little_endian(zfile));
  return arc;
}

ctf_archive_t *ctf_zorvopen(zorv *zfile, int *errp) {
  ctf_debug_init();
  asection *ctf_asect = zorv_get_section_by_name(zfile, ".ctf");
  if (ctf_asect == nullptr)
    return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, ECTF_NOCTFDATA));
  zorv_byte *contents = nullptr;
  if (!readable_section(zfile, ctf_asect)) zorv_set_error(zorv_error_file_truncated);
  if (!readable_section(zfile, ctf_asect) ||
      !zorv_malloc_and_get_section(zfile, ctf_asect, &contents)) {
    ctf_queue_message(nullptr, 0, ECTF_FMT, "ctf_zorvopen(): cannot malloc CTF section: %s",
                      zorv_errtext());
    return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, ECTF_FMT));
  }
  size_t size = ctf_asect->rawsize > ctf_asect->size ? ctf_asect->rawsize : ctf_asect->size;
  ctf_sect_t ctfsect{".ctf", contents, size, 1};
  ctf_archive_t *arc = ctf_zorvopen_ctfsect(zfile, &ctfsect, errp);
  if (arc == nullptr) {
    free(contents);
    return nullptr;
  }
  ctf_arc_set_owned_sections(arc, contents, nullptr, nullptr);
  return arc;
}

ctf_archive_t *ctf_fdopen(int fd, const char *filename, const char *target, int *errp) {
  ctf_debug_init();
  struct stat st;
  if (fstat(fd, &st) < 0) return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, errno));

  unsigned char magic[8];
  ssize_t nbytes = ctf_pread(fd, magic, 4, 0);
  if (nbytes < 0) return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, errno));
  if (nbytes == 0) return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, ECTF_FMT));

  uint16_t m16;
  memcpy(&m16, magic, 2);
  if (nbytes >= 4 && (m16 == CTF_MAGIC || m16 == __builtin_bswap16(CTF_MAGIC))) {
    size_t size = size_t(st.st_size);
    void *data = ctf_mmap(size, 0, fd);
    if (data == nullptr) return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, errno));
    ctf_dict *fp = ctf_open_from_buffers(data, size, nullptr, 0, 0, nullptr, 0, errp);
    if (fp == nullptr) {
      ctf_munmap(data, size);
      return nullptr;
    }
    fp->ctf_mapped_data = data;
    fp->ctf_mapped_size = size;
    return ctf_new_archive_internal(0, 0, nullptr, fp, nullptr, nullptr, errp);
  }

  nbytes = ctf_pread(fd, magic, 8, 0);
  if (nbytes < 0) return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, errno));
  if (nbytes == 0) return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, ECTF_FMT));
  uint64_t m64 = 0;
  if (nbytes == 8) memcpy(&m64, magic, 8);
  if (m64 == CTFA_MAGIC) {
    ctf_archive *mapped = ctf_arc_map_fd(fd, filename, errp);
    if (mapped == nullptr) return nullptr;
    return ctf_new_archive_internal(1, 1, mapped, nullptr, nullptr, nullptr, errp);
  }

  // Anything else may be an object file. The object-file library takes
  // over a duplicate of the descriptor, and keeps it: it is not handed to
  // the file cache, which could reopen the file by name.
  int nfd = dup(fd);
  if (nfd < 0) return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, errno));
  zorv *zfile = zorv_fdopenr(filename != nullptr ? filename : "(unknown file)", target, nfd);
  if (zfile == nullptr) {
    close(nfd);
    ctf_queue_message(nullptr, 0, ECTF_FMT, "cannot open ZORV from %s: %s",
                      filename != nullptr ? filename : "(unknown file)", zorv_errtext());
    return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, ECTF_FMT));
  }
  if (!zorv_check_format(zfile, zorv_object)) {
    int err = zorv_get_error() == zorv_error_file_ambiguous ? ECTF_ZORV_AMBIGUOUS
                                                                          : ECTF_FMT;
    ctf_queue_message(nullptr, 0, err, "ZORV format problem in %s: %s",
                      filename != nullptr ? filename : "(unknown file)", zorv_errtext());
    if (!zorv_close_all_done(zfile))
      ctf_queue_message(nullptr, 0, 0, "cannot close ZORV: %s", zorv_errtext());
    return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, err));
  }
  ctf_archive_t *arc = ctf_zorvopen(zfile, errp);
  if (arc == nullptr) {
    if (!zorv_close_all_done(zfile))
      ctf_queue_message(nullptr, 0, 0, "cannot close ZORV: %s", zorv_errtext());
    return nullptr;
  }
  ctf_arc_set_close_callback(arc, ctf_zorv_close, zfile);
  return arc;
}

ctf_archive_t *ctf_open_with_target(const char *filename, const char *target, int *errp) {
  int fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return static_cast<ctf_archive_t *>(ctf_set_open_errno(errp, errno));
  ctf_archive_t *arc = ctf_fdopen(fd, filename, target, errp);
  close(fd);
  return arc;
}

ctf_archive_t *ctf_open(const char *filename, int *errp) {
  return ctf_open_with_target(filename, nullptr, errp);
}
