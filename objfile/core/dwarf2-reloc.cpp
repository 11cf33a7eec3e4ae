// Relocated debug-section contents for the DWARF readers.
//
// The debug sections of a relocatable object hold offsets and addresses that
// are only right once relocated. Rather than a relocator of its own, the
// reader runs the target's relocated-contents operation inside a minimal
// link of the file against itself, and then undoes every change that link
// made to the file (link field, output placements, hash table).
#include "objfile/core/dwarf2.h"

#include "objfile/core/compress.h"
#include "objfile/core/linker.h"
#include "objfile/core/reloc.h"

#include <cstdlib>
#include <cstring>

namespace {

// Relocation problems in debug data are not worth a message here.
void quiet_multiple_definition(zorv_link_info *, zorv_link_hash_entry *, zorv *, asection *,
                               zorv_vma) {}
void quiet_multiple_common(zorv_link_info *, zorv_link_hash_entry *, zorv *, zorv_link_hash_type,
                           zorv_vma) {}
void quiet_add_to_set(zorv_link_info *, zorv_link_hash_entry *, zorv_reloc_code_real_type, zorv *,
                      asection *, zorv_vma) {}
void quiet_constructor(zorv_link_info *, bool, const char *, zorv *, asection *, zorv_vma) {}
void quiet_warning(zorv_link_info *, const char *, const char *, zorv *, asection *, zorv_vma) {}
void quiet_undefined(zorv_link_info *, const char *, zorv *, asection *, zorv_vma, bool) {}
void quiet_overflow(zorv_link_info *, zorv_link_hash_entry *, const char *, const char *, zorv_vma,
                    zorv *, asection *, zorv_vma) {}
void quiet_dangerous(zorv_link_info *, const char *, zorv *, asection *, zorv_vma) {}
void quiet_unattached(zorv_link_info *, const char *, zorv *, asection *, zorv_vma) {}
void quiet_printf(const char *, ...) {}

struct saved_placement {
  zorv_vma output_offset;
  asection *output_section;
};

} // namespace

zorv_byte *zorv_read_relocated_section(zorv *zfile, asection *sec, zorv_byte *buffer,
                                       asymbol **symbols) {
  flagword kind = zfile->flags & (FILE_HAS_RELOCS | FILE_EXEC | FILE_DYNAMIC);
  if (kind != FILE_HAS_RELOCS || !(sec->flags & SEC_RELOC)) {
    zorv_byte *data = buffer;
    if (!zorv_get_full_section_contents(zfile, sec, &data)) return nullptr;
    return data;
  }

  zorv_link_callbacks callbacks;
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.multiple_definition = quiet_multiple_definition;
  callbacks.multiple_common = quiet_multiple_common;
  callbacks.add_to_set = quiet_add_to_set;
  callbacks.constructor_callback = quiet_constructor;
  callbacks.warning_callback = quiet_warning;
  callbacks.undefined_symbol = quiet_undefined;
  callbacks.reloc_overflow = quiet_overflow;
  callbacks.reloc_dangerous = quiet_dangerous;
  callbacks.unattached_reloc = quiet_unattached;
  callbacks.error_printf = quiet_printf;

  zorv_link_info info;
  memset(&info, 0, sizeof info);
  zorv *saved_link = zfile->link.next;
  zfile->link.next = nullptr;
  info.output_zorv = zfile;
  info.input_zorvs = zfile;
  info.input_zorvs_tail = &zfile->link.next;
  info.callbacks = &callbacks;
  info.hash = _zorv_generic_link_hash_table_create(zfile);
  if (!info.hash) {
    zfile->link.next = saved_link;
    return nullptr;
  }

  zorv_link_order order;
  memset(&order, 0, sizeof order);
  order.type = zorv_link_order_indirect;
  order.offset = 0;
  order.size = sec->size;
  order.u.indirect.section = sec;

  zorv_byte *result = nullptr;
  uint32_t count = zfile->section_count;
  auto *saved = static_cast<saved_placement *>(calloc(count ? count : 1, sizeof(saved_placement)));
  if (saved) {
    for (asection *s = zfile->sections; s; s = s->next) {
      if (s->index >= count) continue;
      saved[s->index] = {s->output_offset, s->output_section};
      // Addresses stay those of the file's own sections, even mid-link.
      s->output_offset = 0;
      s->output_section = s;
    }
    bool have_symbols = symbols != nullptr;
    if (!have_symbols && zorv_generic_link_read_symbols(zfile)) {
      symbols = zfile->outsymbols;
      have_symbols = true;
    }
    if (have_symbols)
      result = zorv_get_relocated_section_contents(zfile, &info, &order, buffer, false, symbols);
    for (asection *s = zfile->sections; s; s = s->next) {
      if (s->index >= count) continue;
      s->output_section = saved[s->index].output_section;
      s->output_offset = saved[s->index].output_offset;
    }
    free(saved);
  }
  _zorv_generic_link_hash_table_free(zfile);
  zfile->link.next = saved_link;
  return result;
}
