// Stand-ins for services the ELF emulation calls before they exist: the
// ELF linker's dynamic-section module (script assignments, dynamic sizing,
// the TLS segment) and the search for the libraries that shared libraries
// name in DT_NEEDED entries.
//
// Each definition is weak. When the real module arrives, its author deletes
// the stand-in here: in a static library a weak definition pulled in first
// would otherwise satisfy the reference. They do what a static link needs:
// no dynamic sections are made, so only the back end's sizing of the GOT,
// PLT and IFUNC sections, the stack permissions and the TLS segment matter.
#include <algorithm>
#include <cstring>

#include "linker/qkelf.h"
#include "objfile/core/section.h"
#include "objfile/elflink/elflink.h"

#define QK_INTERIM __attribute__((weak))

namespace {

constexpr uint32_t stack_rw = PF_R | PF_W;
constexpr uint32_t stack_rwx = PF_R | PF_W | PF_X;

bool is_just_syms(const zorv *zfile) {
  return zfile->sections != nullptr && zfile->sections->sec_info_type == SEC_INFO_TYPE_JUST_SYMS;
}

// PT_GNU_STACK from the options, else from the inputs' .note.GNU-stack.
uint32_t stack_flags(zorv_link_info *info) {
  if (info->execstack) return stack_rwx;
  if (info->noexecstack) return stack_rw;
  bool noted = false;
  for (zorv *ifile = info->input_zorvs; ifile != nullptr; ifile = ifile->link.next) {
    if ((ifile->flags & (FILE_DYNAMIC | FILE_EXEC | FILE_LINKER_CREATED)) != 0) continue;
    if (ifile->sections == nullptr || is_just_syms(ifile)) continue;
    asection *note = zorv_get_section_by_name(ifile, ".note.GNU-stack");
    if (note == nullptr) continue;
    if ((note->flags & SEC_CODE) != 0) return stack_rwx;
    noted = true;
  }
  return noted || info->stacksize > 0 ? stack_rw : 0;
}

} // namespace

QK_INTERIM void qkelf_handle_dt_needed(elf_link_hash_table *, bool, bool, bool, bool, int,
                                       const char *) {
  // No shared library is loaded, so none names another.
}

QK_INTERIM bool zorv_elf_record_link_assignment(zorv *output, zorv_link_info *info,
                                                const char *name, bool provide, bool hidden) {
  if (!is_elf_hash_table(info->hash)) return true;
  elf_link_hash_table *htab = elf_hash_table(info);
  elf_link_hash_entry *h = elf_link_hash_lookup(htab, name, !provide, true, false);
  if (h == nullptr) return provide;
  if (h->root.type == zorv_link_hash_warning) h = elf_entry(h->root.u.i.link);

  h->non_elf = 0;
  switch (h->root.type) {
  case zorv_link_hash_defined:
  case zorv_link_hash_defweak:
  case zorv_link_hash_common:
  case zorv_link_hash_new:
    break;
  case zorv_link_hash_undefined:
  case zorv_link_hash_undefweak: {
    bool listed = zorv_link_hash_referenced(&htab->root, &h->root);
    h->root.type = zorv_link_hash_new;
    if (listed) zorv_link_repair_undef_list(&htab->root);
    break;
  }
  default:
    return false;
  }

  h->gc_mark = 1;
  h->regular_definition = 1;
  if (hidden) {
    if (ELF_ST_VISIBILITY(unsigned(h->other)) != STV_INTERNAL)
      h->other = (h->other & ~0x3u) | STV_HIDDEN;
    get_elf_backend_data(output)->hide_symbol(info, h, true);
  }
  return true;
}

QK_INTERIM bool zorv_elf_size_dynamic_sections(zorv *output, const char *, const char *,
                                               const char *, const char *, const char *,
                                               const char *const *, zorv_link_info *info,
                                               asection **interp) {
  *interp = nullptr;
  if (!is_elf_hash_table(info->hash)) return true;
  elf_link_hash_table *htab = elf_hash_table(info);
  htab->init_got_refcount = htab->init_got_offset;
  htab->init_plt_refcount = htab->init_plt_offset;

  const elf_backend_data *bed = get_elf_backend_data(output);
  if (bed->early_size_sections != nullptr && !bed->early_size_sections(output, info)) return false;
  if (elf_tdata(output)->output_part != nullptr)
    elf_tdata(output)->output_part->stack_flags = stack_flags(info);
  if (bed->late_size_sections != nullptr) return bed->late_size_sections(output, info);
  return true;
}

QK_INTERIM bool zorv_elf_size_dynsym_hash_dynstr(zorv *, zorv_link_info *) {
  return true;
}

QK_INTERIM asection *zorv_elf_link_find_tls_section(zorv *output, zorv_link_info *info) {
  asection *tls = nullptr;
  for (asection *s = output->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_THREAD_LOCAL) != 0) {
      tls = s;
      break;
    }
  }
  if (tls != nullptr) {
    // The TLS segment starts aligned for the strictest of its sections.
    uint32_t align = tls->alignment_power;
    for (asection *s = tls->next; s != nullptr && (s->flags & SEC_THREAD_LOCAL) != 0; s = s->next)
      align = std::max(align, s->alignment_power);
    tls->alignment_power = align;
  }
  if (is_elf_hash_table(info->hash)) elf_hash_table(info)->tls_sec = tls;
  return tls;
}
