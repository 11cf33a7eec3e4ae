// Constructor sets: building the tables from the recorded elements.
//
// A set becomes ordinary data statements, so sizing and output need nothing
// special for it: the location counter is aligned to the word size, the set
// symbol names the count word, then come the element words (addresses, or
// relocations when the output is relocatable) and a zero word.
#include "linker/qkctor.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkexp.h"
#include "linker/qkgram.h"
#include "linker/qklang.h"
#include "linker/qkmisc.h"
#include "linker/qktokens.h"
#include "objfile/core/reloc.h"

namespace {

bool sets_built;
bool map_header_printed;

// The priority a name of the form [_]*GLOBAL_<s>{I|D}<s><digits> carries;
// -1 for every other name.
int name_priority(const char *name) {
  if (name == nullptr) name = "";
  while (*name == '_')
    ++name;
  static constexpr char prefix[] = "GLOBAL_";
  if (strncmp(name, prefix, sizeof prefix - 1) != 0) return -1;
  const char *p = name + sizeof prefix - 1;
  char separator = p[0];
  if (separator == '\0' || (p[1] != 'I' && p[1] != 'D') || p[2] != separator) return -1;
  if (p[3] < '0' || p[3] > '9') return -1;
  // The leading digits; a number too large for an int saturates rather
  // than overflowing, since names come from input files.
  long long value = 0;
  for (const char *d = p + 3; *d >= '0' && *d <= '9'; ++d) {
    value = value * 10 + (*d - '0');
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

void sort_set(constructor_set *set) {
  struct numbered {
    constructor_set_element *element;
    unsigned index;
  };
  std::vector<numbered> elements;
  for (constructor_set_element *e = set->elements; e != nullptr; e = e->next)
    elements.push_back({e, static_cast<unsigned>(elements.size())});
  std::sort(elements.begin(), elements.end(), [](const numbered &a, const numbered &b) {
    return ctor_compare_priority(a.element, a.index, b.element, b.index) < 0;
  });
  constructor_set_element **link = &set->elements;
  for (const numbered &n : elements) {
    *link = n.element;
    link = &n.element->next;
  }
  *link = nullptr;
  set->tail = link;
}

// The howto every element of the set is stored with; null (after an error)
// when neither the output nor the file of the first element can store it.
const reloc_howto_type *set_howto(const constructor_set *set) {
  const char *set_name = set->set_symbol->root.string;
  const char *code_name = zorv_get_reloc_code_name(set->reloc);
  if (code_name == nullptr) code_name = "?";
  if (const reloc_howto_type *howto = zorv_reloc_type_lookup(link_info.output_zorv, set->reloc))
    return howto;
  if (zorv_link_relocatable(&link_info)) {
    info_stderr("%X%P: %s does not support reloc %s for set %s\n",
                link_info.output_zorv->target->name, code_name, set_name);
    return nullptr;
  }
  // Words in a final link may be stored the way the contributing file's
  // format stores them.
  asection *section = set->elements != nullptr ? set->elements->section : nullptr;
  zorv *owner = section != nullptr ? section->owner : nullptr;
  if (owner == nullptr) {
    info_stderr("%X%P: special section %s does not support reloc %s for set %s\n",
                section != nullptr ? section->name : "*unknown*", code_name, set_name);
    return nullptr;
  }
  if (const reloc_howto_type *howto = zorv_reloc_type_lookup(owner, set->reloc)) return howto;
  info_stderr("%X%P: %s does not support reloc %s for set %s\n", owner->target->name, code_name,
              set_name);
  return nullptr;
}

int data_kind(const constructor_set *set, const reloc_howto_type *howto) {
  switch (howto->size) {
  case 1:
    return BYTE;
  case 2:
    return SHORT;
  case 4:
    return LONG;
  case 8:
    return howto->complain_on_overflow == complain_overflow_signed ? SQUAD : QUAD;
  default:
    info_stderr("%X%P: unsupported size %d for set %s\n", static_cast<int>(howto->size),
                set->set_symbol->root.string);
    return LONG;
  }
}

// One line of the map's "Set Symbol" table.
void map_element(const char *set_name, const constructor_set_element *element) {
  if (!map_header_printed) {
    info_map("\nSet                 Symbol\n\n");
    map_header_printed = true;
  }
  info_map("%s", set_name);
  int column = static_cast<int>(strlen(set_name));
  if (column > 18) {
    map_print_newline();
    column = 0;
  }
  map_print_spaces(20 - column);
  if (element->name != nullptr)
    info_map("%pT\n", element->name);
  else
    info_map("%G\n", element->section->owner, element->section, element->value);
}

void build_set(constructor_set *set) {
  // An input that defines the symbol provides the table itself.
  zorv_link_hash_type type = static_cast<zorv_link_hash_type>(set->set_symbol->type);
  if (type == zorv_link_hash_defined || type == zorv_link_hash_defweak) return;

  const reloc_howto_type *howto = set_howto(set);
  if (howto == nullptr) return;
  int kind = data_kind(set, howto);
  const char *set_name = set->set_symbol->root.string;

  lang_add_assignment(
      exp_new_assign(".", exp_new_unary(ALIGN_K, exp_new_integer(howto->size)), false));
  lang_add_assignment(exp_new_assign(set_name, exp_new_name(NAME, "."), false));
  lang_add_data(kind, exp_new_integer(set->count));

  for (constructor_set_element *e = set->elements; e != nullptr; e = e->next) {
    if (config.map_file != nullptr) map_element(set_name, e);
    // Garbage collection must keep whatever the table points to.
    if (e->section != nullptr && !zorv_is_abs_section(e->section)) e->section->flags |= SEC_KEEP;
    if (zorv_link_relocatable(&link_info))
      lang_add_reloc(set->reloc, howto, e->section, e->name, exp_new_integer(e->value));
    else
      lang_add_data(kind, exp_new_relative(e->section, e->value));
  }
  lang_add_data(kind, exp_new_integer(0));
}

} // namespace

int ctor_compare_priority(const constructor_set_element *a, unsigned index_a,
                          const constructor_set_element *b, unsigned index_b) {
  int priority_a = name_priority(a->name);
  int priority_b = name_priority(b->name);
  if (priority_a != priority_b) return priority_a > priority_b ? -1 : 1;
  if (index_a != index_b) return index_a < index_b ? -1 : 1;
  return 0;
}

void ctor_build_sets() {
  if (sets_built) return;
  sets_built = true;

  if (sort_constructors)
    for (constructor_set *set = constructor_sets; set != nullptr; set = set->next)
      if (set->elements != nullptr) sort_set(set);

  lang_list_init(&constructor_list);
  push_stat_ptr(&constructor_list);
  for (constructor_set *set = constructor_sets; set != nullptr; set = set->next)
    build_set(set);
  pop_stat_ptr();
}

void ctor_reset_state() {
  sets_built = false;
  map_header_printed = false;
}
