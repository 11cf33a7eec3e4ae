// The RISC-V ELF back end: the two back-end records, the per-file data, the
// target hooks of recognition and symbols, and the setters for the front end.
//
// RISC-V code and data are the same in ELF32 and ELF64 but for the width of
// addresses, so the two records are built by one function from the class
// record: everything else (4 KiB pages, RELA relocations with the addend in
// the record, a read-only PLT aligned to 16 bytes with a separate .got.plt,
// copy relocations into .dynbss or a RELRO area, collectable sections, object
// attributes in ".riscv.attributes") is one description. Slots not set here
// keep the generic ELF values.
#include "objfile/riscv/elfnn-riscv.h"

#include "objfile/core/libzorv.h"
#include "objfile/elf/elf-target.h"
#include "objfile/elf/elfcode.h"
#include "objfile/elflink/elflink-dynamic.h"
#include "objfile/riscv/elfnn-riscv-link.h"
#include "objfile/riscv/elfnn-riscv-relax.h"
#include "objfile/riscv/elfxx-riscv.h"
#include "objfile/riscv/riscv-arch.h"
#include "objfile/riscv/riscv-attrs.h"
#include "objfile/riscv/riscv-fields.h"

#include <cstring>

namespace {

// `word_bytes`: the size of an address, 8 or 4.
constexpr elf_backend_data riscv_backend(const elf_class_info *s, uint64_t word_bytes) {
  elf_backend_data d = elf_backend_defaults(s);
  d.arch = zorv_arch_riscv;
  d.target_id = RISCV_ELF_DATA;
  d.target_os = is_normal;
  d.elf_machine_code = EM_RISCV;
  d.max_page_size = 0x1000;
  d.min_page_size = 0x1000;
  d.common_page_size = 0x1000;
  d.dynamic_section_flags =
      SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_LINKER_CREATED;

  d.rela_to_howto = riscv_elf_info_to_howto;
  d.rel_to_howto = nullptr; // RISC-V objects have no REL relocations
  d.object_p_hook = riscv_elf_object_p;
  d.function_symbol_extent = riscv_elf_function_symbol_extent;

  // Linking: the scan counts GOT, PLT and dynamic-relocation needs, sizing
  // lays the sections out, finishing writes the PLT and GOT.
  d.create_dynamic_sections = riscv_elf_create_dynamic_sections;
  d.check_relocs = riscv_elf_check_relocs;
  d.relocate_section =
      word_bytes == 8 ? riscv_elf_relocate_section<64> : riscv_elf_relocate_section<32>;
  d.relocs_unordered =
      word_bytes == 8 ? riscv_elf_relocs_unordered<64> : riscv_elf_relocs_unordered<32>;
  d.adjust_dynamic_symbol = riscv_elf_adjust_dynamic_symbol;
  d.late_size_sections = riscv_elf_late_size_sections;
  d.init_index_section = _zorv_elf_init_1_index_section;
  d.finish_dynamic_symbol = riscv_elf_finish_dynamic_symbol;
  d.finish_dynamic_sections = riscv_elf_finish_dynamic_sections;
  d.output_arch_local_syms = riscv_elf_finish_local_ifuncs;
  d.reloc_type_class = riscv_reloc_type_class;
  // Relaxation's internal relocation types never reach a file.
  d.emit_relocs = _zorv_riscv_emit_relocs;
  d.plt_symbol_value = riscv_elf_plt_symbol_value;
  d.copy_indirect_symbol = riscv_elf_copy_indirect_symbol;
  d.merge_symbol_attribute = riscv_elf_merge_symbol_attribute;

  // Core files.
  d.grok_prstatus = riscv_elf_grok_prstatus;
  d.grok_psinfo = riscv_elf_grok_psinfo;
  d.write_core_note = riscv_elf_write_core_note;

  // The GOT begins with one word for the dynamic linker.
  d.got_header_size = word_bytes;
  d.obj_attrs_vendor = "riscv";
  d.obj_attrs_section = ".riscv.attributes";
  d.obj_attrs_section_type = SHT_RISCV_ATTRIBUTES;
  d.obj_attrs_arg_type = riscv_elf_obj_attrs_arg_type;
  d.obj_attrs_handle_unknown = riscv_elf_obj_attrs_handle_unknown;
  // The attributes section gets a program header of its own.
  d.additional_program_headers = riscv_elf_additional_program_headers;
  d.modify_segment_map = riscv_elf_modify_segment_map;
  d.static_tls_alignment = 1;
  d.stack_align = 16;

  d.may_use_rela_p = 1;
  d.default_use_rela_p = 1;
  d.rela_plts_and_copies_p = 1;
  d.rela_normal = 1;
  d.want_got_plt = 1;
  d.plt_readonly = 1;
  d.want_plt_sym = 1;
  d.plt_alignment = 4;
  d.can_gc_sections = 1;
  d.can_refcount = 1;
  d.want_got_sym = 1;
  d.want_dynbss = 1;
  d.want_dynrelro = 1;
  return d;
}

} // namespace

constinit const elf_backend_data riscv_elf64_backend = riscv_backend(&zorv_elf64_class_info, 8);
constinit const elf_backend_data riscv_elf32_backend = riscv_backend(&zorv_elf32_class_info, 4);

// ---------------------------------------------------------------------------
// Per-file data and recognition

bool riscv_elf_has_riscv_data(const zorv *zfile) {
  return zfile->target->flavour == zorv_target_elf_flavour && zfile->tdata != nullptr &&
         elf_tdata(zfile)->object_id == RISCV_ELF_DATA;
}

bool riscv_elf_mkobject(zorv *zfile) {
  return zorv_elf_allocate_object_data(zfile, sizeof(riscv_elf_object_data));
}

bool riscv_elf_object_p(zorv *zfile) {
  const char *name = zfile->target->name;
  bool rv32 =
      std::strcmp(name, "elf32-littleriscv") == 0 || std::strcmp(name, "elf32-bigriscv") == 0;
  zorv_default_set_arch_mach(zfile, zorv_arch_riscv, rv32 ? 132 : 164);
  return true;
}

// ---------------------------------------------------------------------------
// Symbols

bool riscv_elf_is_target_special_symbol(zorv *zfile, asymbol *symbol) {
  const char *name = symbol->name;
  if (name == nullptr || name[0] == '\0') return true;
  return _zorv_elf_is_local_label_name(zfile, name) || riscv_elf_is_mapping_symbol(name);
}

zorv_size_type riscv_elf_function_symbol_extent(asymbol *symbol, asection *sec,
                                                zorv_vma *code_offset) {
  // Mapping symbols and compiler labels mark places inside functions; they
  // must not be taken for the function that encloses an address.
  if ((symbol->flags & SYM_LOCAL) != 0 && symbol->name != nullptr &&
      (riscv_elf_is_mapping_symbol(symbol->name) ||
       _zorv_elf_is_local_label_name(symbol->owner_file, symbol->name)))
    return 0;
  return _zorv_elf_symbol_function_extent(symbol, sec, code_offset);
}
