// The link callbacks. The library's three printers are the front end's
// message printers; the reports of the link proper (multiple definitions,
// undefined symbols, relocation problems ...) are not part of this build
// yet and are accepted without a word, since no link runs.
#include "linker/qkcallbacks.h"

#include "linker/qkmisc.h"

namespace {

bool add_archive_element(zorv_link_info *, zorv *, const char *, zorv **) {
  return true;
}
void multiple_definition(zorv_link_info *, zorv_link_hash_entry *, zorv *, asection *, zorv_vma) {}
void multiple_common(zorv_link_info *, zorv_link_hash_entry *, zorv *, zorv_link_hash_type,
                     zorv_vma) {}
void add_to_set(zorv_link_info *, zorv_link_hash_entry *, zorv_reloc_code_real_type, zorv *,
                asection *, zorv_vma) {}
void constructor_callback(zorv_link_info *, bool, const char *, zorv *, asection *, zorv_vma) {}
void warning_callback(zorv_link_info *, const char *, const char *, zorv *, asection *, zorv_vma) {}
void undefined_symbol(zorv_link_info *, const char *, zorv *, asection *, zorv_vma, bool) {}
void reloc_overflow(zorv_link_info *, zorv_link_hash_entry *, const char *, const char *, zorv_vma,
                    zorv *, asection *, zorv_vma) {}
void reloc_dangerous(zorv_link_info *, const char *, zorv *, asection *, zorv_vma) {}
void unattached_reloc(zorv_link_info *, const char *, zorv *, asection *, zorv_vma) {}
bool notice(zorv_link_info *, zorv_link_hash_entry *, zorv_link_hash_entry *, zorv *, asection *,
            zorv_vma, flagword) {
  return true;
}

} // namespace

const zorv_link_callbacks link_callbacks = {
    .add_archive_element = add_archive_element,
    .multiple_definition = multiple_definition,
    .multiple_common = multiple_common,
    .add_to_set = add_to_set,
    .constructor_callback = constructor_callback,
    .warning_callback = warning_callback,
    .undefined_symbol = undefined_symbol,
    .reloc_overflow = reloc_overflow,
    .reloc_dangerous = reloc_dangerous,
    .unattached_reloc = unattached_reloc,
    .notice = notice,
    .error_printf = info_stderr_printf,
    .info_printf = info_stdout_printf,
    .map_printf = info_map_printf,
    .override_segment_assignment = nullptr,
    .examine_strtab = nullptr,
    .ctf_new_symbol = nullptr,
    .ctf_new_dynsym = nullptr,
    .emit_ctf = nullptr,
};
