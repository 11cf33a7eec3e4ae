// The generic ELF module: the per-file and per-section data every ELF
// descriptor carries, section contents as the ELF code obtains and releases
// them, file positions of section headers, string tables, and the hooks
// through which the library core reaches ELF data.
//
// An ELF file names its sections, symbols and many other things by offsets
// into string tables: sections of NUL-terminated strings. A string table is
// read once and kept in its header (`contents`); a table whose last byte is
// not NUL is repaired once, so that no lookup can run past its end.
#include "objfile/elf/elf.h"

#include "objfile/core/compress.h"
#include "objfile/elf/elf-properties.h"
#include "objfile/elf/elf-segments.h"
#include "objfile/elf/elf-strtab.h"
#include "objfile/elf/elfcode.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

// ---------------------------------------------------------------------------
// Per-file data

bool zorv_elf_allocate_object_data(zorv *zfile, size_t size) {
  if (size < sizeof(elf_object_data)) {
    _zorv_assert_fail("elf", 230);
    // A record shorter than the generic one would be written past its end.
    size = sizeof(elf_object_data);
  }
  auto *tdata = static_cast<elf_object_data *>(zorv_zalloc(zfile, size));
  if (tdata == nullptr) return false;
  zfile->tdata = tdata;
  tdata->object_id = get_elf_backend_data(zfile)->target_id;
  if (zfile->direction != read_direction) {
    auto *output = static_cast<elf_output_data *>(zorv_zalloc(zfile, sizeof(elf_output_data)));
    if (output == nullptr) return false;
    output->program_header_size = ~uint64_t(0);
    tdata->output_part = output;
  }
  return true;
}

bool zorv_elf_make_object(zorv *zfile) {
  return zorv_elf_allocate_object_data(zfile, sizeof(elf_object_data));
}

bool zorv_elf_make_core_file(zorv *zfile) {
  // Through the target, so that a back end's larger record is used.
  if (!zfile->target->set_format[zorv_object](zfile)) return false;
  auto *core = static_cast<elf_core_data *>(zorv_zalloc(zfile, sizeof(elf_core_data)));
  if (core == nullptr) return false;
  elf_tdata(zfile)->core = core;
  return true;
}

// ---------------------------------------------------------------------------
// Section contents

bool elf_mmap_section_contents(zorv *zfile, asection *sec, zorv_byte **buffer) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  if (bed->use_mmap && sec->compress_status == COMPRESS_SECTION_NONE &&
      (sec->flags & SEC_LINKER_CREATED) == 0) {
    zorv_size_type readsz =
        zfile->direction != write_direction && sec->rawsize != 0 ? sec->rawsize : sec->size;
    zorv_size_type allocsz = sec->rawsize > sec->size ? sec->rawsize : sec->size;
    if (readsz == allocsz && readsz >= elf_mmap_section_minimum) {
      if (sec->contents != nullptr) {
        if (!sec->mmapped) ZORV_FAIL();
        *buffer = sec->contents;
        return true;
      }
      if (sec->mmapped) ZORV_FAIL();
      sec->mmapped = 1;
      *buffer = nullptr; // a mapping never goes into the caller's buffer
    }
  }
  bool ok = zorv_get_full_section_contents(zfile, sec, buffer);
  if (ok && sec->mmapped) *buffer = sec->contents;
  return ok;
}

bool _zorv_elf_mmap_section_contents(zorv *zfile, asection *sec, zorv_byte **buffer) {
  *buffer = nullptr;
  return elf_mmap_section_contents(zfile, sec, buffer);
}

void _zorv_elf_munmap_section_contents(asection *sec, void *buffer) {
  if (buffer == nullptr) return;
  if (sec->mmapped) {
    elf_section_data *data = elf_section_data_of(sec);
    if (data != nullptr && data->this_hdr.contents == buffer) return;
    if (data != nullptr && data->mmap_addr != nullptr) {
      if (munmap(data->mmap_addr, data->mmap_size) != 0)
        _zorv_abort("elf", 14289, "void _zorv_elf_munmap_section_contents(asection *, void *)");
      sec->mmapped = 0;
      sec->contents = nullptr;
      data->mmap_addr = nullptr;
      data->mmap_size = 0;
      return;
    }
    // The mapping could not be made and a heap block stands in for it: the
    // section must not keep pointing at it once it is freed.
    if (sec->contents == buffer) {
      sec->contents = nullptr;
      sec->mmapped = 0;
    }
  }
  free(buffer);
}

// ---------------------------------------------------------------------------
// Layout

file_ptr _zorv_elf_place_section_in_file(Elf_Internal_Shdr *hdr, file_ptr offset, bool align,
                                         unsigned char log_file_align) {
  uint64_t position = uint64_t(offset);
  if (hdr->sh_addralign > 1) {
    uint64_t a = hdr->sh_addralign & -hdr->sh_addralign; // lowest set bit
    uint64_t boundary = 0;
    if (align)
      boundary = a;
    else if (log_file_align != 0 && log_file_align < 64)
      boundary = a < (uint64_t(1) << log_file_align) ? a : uint64_t(1) << log_file_align;
    if (boundary > 1) {
      uint64_t rounded;
      if (__builtin_add_overflow(position, boundary - 1, &rounded))
        position = ~uint64_t(0);
      else
        position = rounded & -boundary;
    }
  }
  hdr->sh_offset = file_ptr(position);
  if (hdr->owner_section != nullptr) hdr->owner_section->filepos = file_ptr(position);
  if (hdr->sh_type == SHT_NOBITS) return file_ptr(position);
  return file_ptr(position + hdr->sh_size);
}

// ---------------------------------------------------------------------------
// String tables

char *zorv_elf_load_string_section(zorv *zfile, unsigned int index) {
  elf_object_data *tdata = elf_tdata(zfile);
  if (tdata->section_headers == nullptr || index >= tdata->num_sections) return nullptr;
  Elf_Internal_Shdr *hdr = tdata->section_headers[index];
  if (hdr == nullptr) return nullptr;
  if (hdr->contents != nullptr) return reinterpret_cast<char *>(hdr->contents);

  char *table = nullptr;
  uint64_t offset = uint64_t(hdr->sh_offset);
  if (hdr->sh_size != 0 && hdr->sh_size <= SIZE_MAX && offset <= uint64_t(INT64_MAX) &&
      zorv_seek(zfile, file_ptr(offset), SEEK_SET) == 0)
    table = static_cast<char *>(_zorv_map_readonly_persistent(zfile, size_t(hdr->sh_size)));
  if (table == nullptr) {
    // Do not try again.
    hdr->sh_size = 0;
    hdr->contents = nullptr;
    return nullptr;
  }
  if (table[hdr->sh_size - 1] != '\0') {
    _zorv_error_handler("%pB: string table [%u] is corrupt", zfile, index);
    table[hdr->sh_size - 1] = '\0';
  }
  hdr->contents = reinterpret_cast<zorv_byte *>(table);
  return table;
}

namespace {

// The string at `offset` of table `index` (header `hdr`) when the quick test
// of zorv_elf_string_from_section did not find it: the table not loaded yet,
// contents not terminated, or an offset past the end. Kept out of line so
// that the lookup of a loaded table stays a few instructions.
[[gnu::noinline]] const char *string_from_section_slow(zorv *zfile, Elf_Internal_Shdr *hdr,
                                                       unsigned int index, uint32_t offset) {
  elf_object_data *tdata = elf_tdata(zfile);
  if (hdr->contents == nullptr) {
    if (hdr->sh_type != SHT_STRTAB && hdr->sh_type < SHT_LOOS) {
      _zorv_error_handler("%pB: attempt to load strings from a non-string section (number %d)",
                          zfile, int(index));
      return nullptr;
    }
    if (zorv_elf_load_string_section(zfile, index) == nullptr) return nullptr;
  } else if (hdr->sh_size == 0 || hdr->contents[hdr->sh_size - 1] != '\0') {
    // Contents another reader left here are not trusted to be terminated.
    return nullptr;
  }

  if (offset >= hdr->sh_size) {
    uint32_t shstrndx = tdata->elf_header.e_shstrndx;
    const char *name = index == shstrndx && offset == hdr->sh_name
                           ? ".shstrtab"
                           : zorv_elf_string_from_section(zfile, shstrndx, hdr->sh_name);
    _zorv_error_handler("%pB: invalid string offset %u >= %lu for section `%s'", zfile, offset,
                        (unsigned long)hdr->sh_size, name != nullptr ? name : "(null)");
    return nullptr;
  }
  return reinterpret_cast<const char *>(hdr->contents) + offset;
}

} // namespace

const char *zorv_elf_string_from_section(zorv *zfile, unsigned int index, uint32_t offset) {
  if (offset == 0) return "";
  elf_object_data *tdata = elf_tdata(zfile);
  if (tdata->section_headers == nullptr || index >= tdata->num_sections) return nullptr;
  Elf_Internal_Shdr *hdr = tdata->section_headers[index];
  if (hdr == nullptr) return nullptr;
  const zorv_byte *contents = hdr->contents;
  if (contents != nullptr && offset < hdr->sh_size && contents[hdr->sh_size - 1] == '\0')
    return reinterpret_cast<const char *>(contents) + offset;
  return string_from_section_slow(zfile, hdr, index, offset);
}

const Elf_Internal_Shdr *zorv_elf_string_section_header(zorv *zfile, unsigned int index) {
  const elf_object_data *tdata = elf_tdata(zfile);
  if (tdata->section_headers == nullptr || index >= tdata->num_sections) return nullptr;
  return tdata->section_headers[index];
}

// ---------------------------------------------------------------------------
// Relocations

zorv_reloc_status_type zorv_elf_generic_reloc(zorv *, arelent *reloc, asymbol *symbol, void *,
                                              asection *input_section, zorv *output_file, char **) {
  if (output_file != nullptr) {
    // A relocatable link: the relocation stays, at its place in the output.
    if ((symbol->flags & SYM_SECTION) == 0 &&
        (!reloc->howto->partial_inplace || reloc->addend == 0)) {
      reloc->address += input_section->output_offset;
      return zorv_reloc_ok;
    }
    return zorv_reloc_continue;
  }
  // Debugging sections refer to each other by offsets, not addresses.
  asection *output = symbol->section->output_section;
  if (!reloc->howto->pc_relative && (symbol->section->flags & SEC_DEBUGGING) != 0 &&
      (input_section->flags & SEC_DEBUGGING) != 0 && output != nullptr)
    reloc->addend -= output->vma;
  return zorv_reloc_continue;
}

// ---------------------------------------------------------------------------
// Small back-end defaults

bool _zorv_elf_init_secondary_reloc_section(zorv *zfile, Elf_Internal_Shdr *hdr, const char *name,
                                            unsigned int index) {
  if (hdr->sh_type != SHT_RELA) return false;
  hdr->sh_type = SHT_SECONDARY_RELOC;
  return _zorv_elf_make_section_from_shdr(zfile, hdr, name, index);
}

elf_reloc_type_class _zorv_elf_reloc_type_class_normal(const zorv_link_info *, const asection *,
                                                       const Elf_Internal_Rela *) {
  return reloc_class_normal;
}

bool _zorv_elf_is_function_type(unsigned int type) {
  return type == STT_FUNC || type == STT_GNU_IFUNC;
}

void _zorv_elf_no_index_section(zorv *, zorv_link_info *) {}

// ---------------------------------------------------------------------------
// What the library core asks of ELF data

namespace {

const elf_backend_data *backend_of(const zorv_target *target) {
  return static_cast<const elf_backend_data *>(target->backend_data);
}

// The ELF data of a descriptor whose target has a back end (targets made up
// by tests have none and carry no ELF data).
elf_object_data *object_data_of(const zorv *zfile) {
  if (backend_of(zfile->target) == nullptr) return nullptr;
  return elf_tdata(zfile);
}

int hook_arch_size(const zorv_target *target) {
  const elf_backend_data *bed = backend_of(target);
  return bed != nullptr ? bed->s->arch_size : 0;
}

int hook_sign_extend_vma(const zorv_target *target) {
  const elf_backend_data *bed = backend_of(target);
  return bed != nullptr && bed->sign_extend_vma ? 1 : 0;
}

zorv_vma hook_max_page_size(const zorv_target *target) {
  const elf_backend_data *bed = backend_of(target);
  return bed != nullptr ? bed->max_page_size : 0;
}

zorv_vma hook_common_page_size(const zorv_target *target) {
  const elf_backend_data *bed = backend_of(target);
  return bed != nullptr ? bed->common_page_size : 0;
}

unsigned int hook_get_gp_size(zorv *zfile) {
  elf_object_data *tdata = object_data_of(zfile);
  return tdata != nullptr ? tdata->gp_size : 0;
}

void hook_set_gp_size(zorv *zfile, unsigned int size) {
  if (elf_object_data *tdata = object_data_of(zfile); tdata != nullptr) tdata->gp_size = size;
}

zorv_vma hook_get_gp_value(zorv *zfile) {
  elf_object_data *tdata = object_data_of(zfile);
  return tdata != nullptr ? tdata->gp : 0;
}

void hook_set_gp_value(zorv *zfile, zorv_vma value) {
  if (elf_object_data *tdata = object_data_of(zfile); tdata != nullptr) tdata->gp = value;
}

zorv_link_info *hook_get_link_info(zorv *zfile) {
  elf_object_data *tdata = object_data_of(zfile);
  if (tdata == nullptr || tdata->output_part == nullptr) return nullptr;
  return tdata->output_part->link_info;
}

// An image of a loaded file, through the back end's reader.
zorv *hook_from_remote_memory(zorv *templ, zorv_vma ehdr_vma, zorv_size_type size,
                              zorv_vma *loadbase, zorv_read_memory_fn read_memory) {
  const elf_backend_data *bed = backend_of(templ->target);
  if (bed == nullptr || bed->read_from_memory == nullptr) {
    zorv_set_error(zorv_error_invalid_operation);
    return nullptr;
  }
  return bed->read_from_memory(templ, ehdr_vma, size, loadbase, read_memory);
}

// The heap tables of a written in-memory file go when it is made readable.
void hook_release_written_tables(zorv *zfile) {
  if (backend_of(zfile->target) == nullptr || zfile->format != zorv_object) return;
  elf_object_data *tdata = elf_tdata(zfile);
  if (tdata == nullptr) return;
  if (tdata->output_part != nullptr && tdata->output_part->shstrtab != nullptr) {
    _zorv_elf_strtab_free(tdata->output_part->shstrtab);
    tdata->output_part->shstrtab = nullptr;
  }
  free(tdata->symtab_hdr.contents);
  tdata->symtab_hdr.contents = nullptr;
}

// Mappings of section contents go with the descriptor.
void hook_unmap_section_contents(zorv *zfile) {
  if (backend_of(zfile->target) == nullptr) return;
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    elf_section_data *data = elf_section_data_of(sec);
    if (!sec->mmapped || data == nullptr || data->mmap_addr == nullptr) continue;
    munmap(data->mmap_addr, data->mmap_size);
    data->mmap_addr = nullptr;
    data->mmap_size = 0;
    sec->contents = nullptr;
    sec->mmapped = 0;
  }
}

void record_section_mapping(asection *sec, void *map_base, size_t map_len) {
  if (elf_section_data *data = elf_section_data_of(sec); data != nullptr) {
    data->mmap_addr = map_base;
    data->mmap_size = map_len;
  }
}

// The section-header fields that compressed sections read and change.
elf_section_data *header_data_of(const asection *sec) {
  if (sec->owner == nullptr || backend_of(sec->owner->target) == nullptr) return nullptr;
  return elf_section_data_of(sec);
}

uint64_t header_get_flags(const asection *sec) {
  elf_section_data *data = header_data_of(sec);
  return data != nullptr ? data->this_hdr.sh_flags : 0;
}

void header_set_flags(asection *sec, uint64_t flags) {
  if (elf_section_data *data = header_data_of(sec); data != nullptr)
    data->this_hdr.sh_flags = flags;
}

void header_set_addralign(asection *sec, uint64_t addralign) {
  if (elf_section_data *data = header_data_of(sec); data != nullptr)
    data->this_hdr.sh_addralign = addralign;
}

uint64_t header_get_offset(const asection *sec) {
  elf_section_data *data = header_data_of(sec);
  return data != nullptr ? uint64_t(data->this_hdr.sh_offset) : 0;
}

zorv_byte *header_get_contents(const asection *sec) {
  elf_section_data *data = header_data_of(sec);
  return data != nullptr ? data->this_hdr.contents : nullptr;
}

constexpr zorv_elf_hooks elf_hooks = {
    .arch_size = hook_arch_size,
    .sign_extend_vma = hook_sign_extend_vma,
    .max_page_size = hook_max_page_size,
    .common_page_size = hook_common_page_size,
    .get_gp_size = hook_get_gp_size,
    .set_gp_size = hook_set_gp_size,
    .get_gp_value = hook_get_gp_value,
    .set_gp_value = hook_set_gp_value,
    .record_phdr = _zorv_elf_record_phdr,
    .alt_mach_code = nullptr,
    .get_link_info = hook_get_link_info,
    .from_remote_memory = hook_from_remote_memory,
    .unmap_section_contents = hook_unmap_section_contents,
    .release_written_tables = hook_release_written_tables,
};

constexpr zorv_elf_section_header_hooks section_header_hooks = {
    .get_flags = header_get_flags,
    .set_flags = header_set_flags,
    .set_addralign = header_set_addralign,
    .get_offset = header_get_offset,
    .get_contents = header_get_contents,
    .converted_property_size = _zorv_elf_converted_property_size,
    .convert_property_contents = _zorv_elf_convert_property_contents,
};

// Installed when the program starts, before anything is opened.
struct elf_hooks_installer {
  elf_hooks_installer() {
    _zorv_set_elf_hooks(&elf_hooks);
    _zorv_set_elf_section_header_hooks(&section_header_hooks);
    _zorv_elf_record_section_mapping = record_section_mapping;
  }
};
const elf_hooks_installer install_elf_hooks;

} // namespace
