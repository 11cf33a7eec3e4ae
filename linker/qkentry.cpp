// The entry point, undefined names and garbage-collection roots.
//
// -u and EXTERN names go on a list that the driver enters into the link hash
// table once the output (and with it the table) exists; names given later are
// entered at once. The same list, the entry symbol and the init and fini
// functions become the roots of section garbage collection. At the end of a
// link the entry symbol's address, a number given in its place, or the start
// of ".text" becomes the output's start address.
#include "linker/qkentry.h"

#include <cstring>

#include "linker/qk.h"
#include "linker/qklang.h"
#include "linker/qkmisc.h"
#include "objfile/core/libzorv.h"
#include "objfile/core/opncls.h"
#include "objfile/core/section.h"

zorv_sym_chain entry_symbol_chain;
bool entry_from_cmdline;
const char *default_entry_name = "start";
const char *entry_section_name = ".text";

namespace {

const char *stat_copy(const char *name) {
  size_t size = strlen(name) + 1;
  char *copy = static_cast<char *>(stat_alloc(size));
  memcpy(copy, name, size);
  return copy;
}

bool is_defined(const zorv_link_hash_entry *h) {
  return h != nullptr && (h->type == zorv_link_hash_defined || h->type == zorv_link_hash_defweak);
}

// --gc-sections of a relocatable output keeps nothing without a root that an
// input defines in a real section.
void check_gc_roots_of_relocatable() {
  if (!zorv_link_relocatable(&link_info) || !link_info.gc_sections || link_info.gc_keep_exported)
    return;
  for (zorv_sym_chain *sym = link_info.gc_sym_list; sym != nullptr; sym = sym->next) {
    zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, sym->name, false, false, false);
    if (is_defined(h) && !zorv_is_const_section(h->u.def.section)) return;
  }
  info_stderr("%F%P: --gc-sections requires a defined symbol root specified by -e or -u\n");
}

void set_start_address_or_fail(zorv_vma address, const char *name) {
  if (zorv_set_start_address(link_info.output_zorv, address)) return;
  if (name != nullptr)
    info_stderr("%F%P: %s: can't set start address\n", name);
  else
    info_stderr("%F%P: can't set start address\n");
}

} // namespace

void lang_enter_undefined(const char *name) {
  zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, name, true, false, true);
  if (h == nullptr) info_stderr("%F%P: zorv_link_hash_lookup failed: %E\n");
  if (h->type == zorv_link_hash_new) {
    h->type = zorv_link_hash_undefined;
    h->u.undef.owner = nullptr;
    h->ref_by_regular = 1;
    zorv_link_add_to_undefs(link_info.hash, h);
  }
}

void lang_add_undefined(const char *name, bool) {
  auto *node = stat_alloc_record<zorv_sym_chain>();
  node->name = stat_copy(name);
  node->next = entry_symbol_chain.next;
  entry_symbol_chain.next = node;

  // Names given before the output is opened are entered by the driver.
  if (link_info.hash != nullptr) lang_enter_undefined(node->name);
}

void lang_add_gc_name(const char *name) {
  if (name == nullptr) return;
  auto *node = stat_alloc_record<zorv_sym_chain>();
  node->name = name;
  node->next = link_info.gc_sym_list;
  link_info.gc_sym_list = node;
}

void lang_end() {
  if (link_info.hash == nullptr || link_info.output_zorv == nullptr) return;
  check_gc_roots_of_relocatable();

  // A missing default entry is normal (a library, a bare-metal image); a
  // named one is worth a warning where an entry address matters.
  const char *name = entry_symbol_chain.name;
  bool warn = false;
  if (name == nullptr) {
    name = default_entry_name;
  } else {
    auto type = zorv_link_output_type(link_info.output_type);
    warn = type == zorv_link_output_executable || type == zorv_link_output_pie ||
           (type == zorv_link_output_relocatable && link_info.gc_sections) || entry_from_cmdline;
  }
  if (name == nullptr) return;

  zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, name, false, false, true);
  if (is_defined(h) && h->u.def.section->output_section != nullptr) {
    asection *section = h->u.def.section;
    zorv_vma address = h->u.def.value + section->output_offset + section->output_section->vma;
    set_start_address_or_fail(address, name);
    return;
  }

  // A number in place of a symbol: "-e 0x80000000".
  const char *end = nullptr;
  zorv_vma value = zorv_parse_vma(name, &end, 0);
  if (end != name && *end == '\0') {
    set_start_address_or_fail(value, nullptr);
    return;
  }

  asection *text = zorv_get_section_by_name(link_info.output_zorv, entry_section_name);
  if (zorv_link_relocatable(&link_info) || link_info.output_type == zorv_link_output_shared ||
      text == nullptr) {
    if (warn)
      info_stderr("%P: warning: cannot find entry symbol %s; not setting start address\n", name);
    return;
  }
  if (warn)
    info_stderr("%P: warning: cannot find entry symbol %s; defaulting to %V\n", name, text->vma);
  set_start_address_or_fail(text->vma, nullptr);
}
