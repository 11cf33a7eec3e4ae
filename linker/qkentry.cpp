// The -u / EXTERN names. The entry address itself is set by the link driver
// at the end of a link.
#include "linker/qkentry.h"

#include <cstring>

#include "linker/qk.h"
#include "linker/qklang.h"
#include "linker/qkmisc.h"

zorv_sym_chain entry_symbol_chain;
bool entry_from_cmdline;
const char *default_entry_name = "start";

void lang_add_undefined(const char *name, bool) {
  auto *node = stat_alloc_record<zorv_sym_chain>();
  size_t size = strlen(name) + 1;
  char *copy = static_cast<char *>(stat_alloc(size));
  memcpy(copy, name, size);
  node->name = copy;
  node->next = entry_symbol_chain.next;
  entry_symbol_chain.next = node;

  // Names given before the output is opened are entered by the driver.
  if (link_info.hash == nullptr) return;
  zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, node->name, true, false, true);
  if (h == nullptr) info_stderr("%F%P: zorv_link_hash_lookup failed: %E\n");
  if (h->type == zorv_link_hash_new) {
    h->type = zorv_link_hash_undefined;
    h->u.undef.owner = nullptr;
    h->ref_by_regular = 1;
    zorv_link_add_to_undefs(link_info.hash, h);
  }
}
