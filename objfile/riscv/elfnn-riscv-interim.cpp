// Stand-ins for services of ELF core files that the RISC-V back end calls
// before the library has them.
//
// Each definition is weak (ZORV_INTERIM): when the real module arrives, its
// strong definition must replace the stand-in here, which is then deleted
// (in a static library a weak definition that is pulled in first would
// otherwise satisfy the reference). They follow the documented behaviour of the
// real core-note helpers.
#include "objfile/riscv/elfnn-riscv-link.h"

#include "objfile/core/libzorv.h"
#include "objfile/core/section.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define ZORV_INTERIM __attribute__((weak))

ZORV_INTERIM bool _zorv_elfcore_make_pseudo_section(zorv *zfile, const char *name, size_t size,
                                                    file_ptr filepos) {
  elf_core_data *core = elf_tdata(zfile)->core;
  int thread = core == nullptr ? 0 : core->lwpid != 0 ? core->lwpid : core->pid;
  char buf[100];
  std::snprintf(buf, sizeof buf, "%s/%d", name, thread);
  size_t len = std::strlen(buf) + 1;
  auto *threaded = static_cast<char *>(zorv_alloc(zfile, len));
  if (threaded == nullptr) return false;
  std::memcpy(threaded, buf, len);
  asection *sect = zorv_make_section_anyway_with_flags(zfile, threaded, SEC_HAS_CONTENTS);
  if (sect == nullptr) return false;
  sect->size = size;
  sect->filepos = filepos;
  sect->alignment_power = 2;
  if (zorv_get_section_by_name(zfile, name) != nullptr) return true;
  asection *plain = zorv_make_section_anyway_with_flags(zfile, name, sect->flags);
  if (plain == nullptr) return false;
  plain->size = sect->size;
  plain->filepos = sect->filepos;
  plain->alignment_power = sect->alignment_power;
  return true;
}

ZORV_INTERIM char *_zorv_elfcore_strndup(zorv *zfile, const char *start, size_t max) {
  size_t len = 0;
  while (len < max && start[len] != '\0')
    len++;
  auto *dup = static_cast<char *>(zorv_alloc(zfile, len + 1));
  if (dup == nullptr) return nullptr;
  std::memcpy(dup, start, len);
  dup[len] = '\0';
  return dup;
}

ZORV_INTERIM char *zorv_elfcore_append_note(zorv *zfile, char *buf, int *bufsiz, const char *name,
                                            int type, const void *input, int size) {
  size_t namesz = name == nullptr ? 0 : std::strlen(name) + 1;
  size_t padded_name = (namesz + 3) & ~size_t(3);
  size_t padded_desc = (size_t(size) + 3) & ~size_t(3);
  size_t newspace = 12 + padded_name + padded_desc;
  auto *grown = static_cast<char *>(std::realloc(buf, size_t(*bufsiz) + newspace));
  if (grown == nullptr) return nullptr;
  char *dest = grown + *bufsiz;
  *bufsiz += int(newspace);
  zorv_put_32(zfile, namesz, dest);
  zorv_put_32(zfile, uint64_t(size), dest + 4);
  zorv_put_32(zfile, uint64_t(type), dest + 8);
  dest += 12;
  if (name != nullptr) {
    std::memcpy(dest, name, namesz);
    std::memset(dest + namesz, 0, padded_name - namesz);
    dest += padded_name;
  }
  std::memcpy(dest, input, size_t(size));
  std::memset(dest + size, 0, padded_desc - size_t(size));
  return grown;
}
