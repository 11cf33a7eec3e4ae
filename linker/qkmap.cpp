// The link map.
//
// After the link, the map file gets the input sections that were thrown
// away, the memory regions, and a walk of the whole statement tree showing
// where everything went: each output section with its address and size,
// each input section under the rule that placed it, fills, data, padding
// and the values assignments ended with. Global symbols are listed under
// the input section that defines them, by value; the lists are built once
// from the link hash table before the walk (unless memory is to be saved,
// when each input section walks the table itself).
//
// Everything goes through info_map, which prints nothing without a map file.
#include "linker/qkmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkemul.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qkgram.h"
#include "linker/qkmisc.h"
#include "linker/qksize.h"
#include "objfile/core/reloc.h"
#include "objfile/core/syms.h"
#include "utility/checked_alloc.h"
#include "utility/object_stack.h"

namespace {

// Width of the name column; an assignment's value column.
constexpr int section_name_map_length = 16;
constexpr int assignment_value_width = 34;

// How far the map has got; sections that are not in the output are shown here.
zorv_vma map_dot;

// The global symbols an input section defines, hung on its user data.
struct map_symbol_node {
  zorv_link_hash_entry *entry;
  map_symbol_node *next;
};
struct map_symbol_list {
  map_symbol_node *head;
  map_symbol_node **tail;
  size_t count;
};

object_stack map_symbol_stack;
bool map_symbol_stack_started;
// The sections that received a list in this map, so that they can be let go.
std::vector<asection *> *listed_sections;

// A VMA in the output's width (8 or 16 hex digits).
void format_vma(char *buffer, zorv_vma value) {
  if (link_info.output_zorv != nullptr)
    zorv_format_vma(link_info.output_zorv, buffer, value);
  else
    snprintf(buffer, 17, "%016lx", static_cast<unsigned long>(value));
}

// A size in octets as a count of address units.
zorv_vma to_units(zorv_size_type size, const asection *section) {
  return zorv_vma(size) >> lang_compute_octets_shift(section);
}

void print_statement_list(lang_statement_union_type *s, lang_output_section_statement_type *os) {
  for (; s != nullptr; s = s->header.next)
    print_statement(s, os);
}

bool is_defined(const zorv_link_hash_entry *entry) {
  return entry->type == zorv_link_hash_defined || entry->type == zorv_link_hash_defweak;
}

// "%02x" per byte: the message printer has no width, so the bytes go out
// directly.
void print_hex_bytes(const unsigned char *data, size_t size) {
  FILE *map = config.map_file;
  if (map == nullptr) return;
  for (size_t i = 0; i < size; ++i)
    fprintf(map, "%02x", data[i]);
}

void print_exclude_list(const name_list *list) {
  if (list == nullptr) return;
  info_map("EXCLUDE_FILE(%s", list->name);
  for (list = list->next; list != nullptr; list = list->next)
    info_map(" %s", list->name);
  info_map(") ");
}

void print_wild_statement(lang_wild_statement_type *w, lang_output_section_statement_type *os) {
  map_print_spaces(1);
  print_exclude_list(w->exclude_name_list);
  if (w->filenames_sorted) info_map("SORT_BY_NAME(");
  if (w->filenames_reversed) info_map("REVERSE(");
  info_map("%s", w->filename != nullptr ? w->filename : "*");
  if (w->filenames_reversed) info_map(")");
  if (w->filenames_sorted) info_map(")");
  info_map("(");

  for (const wildcard_list *sec = w->section_list; sec != nullptr; sec = sec->next) {
    const wildcard_pattern &p = sec->section_pattern;
    int closing = 0;
    switch (p.sorted) {
    case sort_by_name:
      info_map("SORT_BY_NAME(");
      closing = 1;
      break;
    case sort_by_alignment:
      info_map("SORT_BY_ALIGNMENT(");
      closing = 1;
      break;
    case sort_by_name_alignment:
      info_map("SORT_BY_NAME(SORT_BY_ALIGNMENT(");
      closing = 2;
      break;
    case sort_by_alignment_name:
      info_map("SORT_BY_ALIGNMENT(SORT_BY_NAME(");
      closing = 2;
      break;
    case sort_keep_order:
      info_map("SORT_NONE(");
      closing = 1;
      break;
    case sort_by_init_priority:
      info_map("SORT_BY_INIT_PRIORITY(");
      closing = 1;
      break;
    case sort_none:
      break;
    }
    if (p.reversed) {
      info_map("REVERSE(");
      ++closing;
    }
    print_exclude_list(p.exclude_name_list);
    info_map("%s", p.name != nullptr ? p.name : "*");
    for (; closing > 0; --closing)
      info_map(")");
    if (sec->next != nullptr) map_print_spaces(1);
  }
  info_map(")\n");
  print_statement_list(w->children.head, os);
}

void print_output_section_statement(lang_output_section_statement_type *os) {
  if (strcmp(os->name, "*ABS*") == 0) return;
  asection *section = os->zorv_section;
  info_map("\n%s", os->name);
  const zorv_vma dot_before = map_dot;
  if (section != nullptr) {
    map_dot = section->vma;
    size_t len = strlen(os->name);
    if (len > section_name_map_length - 2) {
      map_print_newline();
      len = 0;
    }
    map_print_spaces(section_name_map_length - int(len));
    info_map("0x%V %W", section->vma, to_units(section->size, section));
    if (section->vma != section->lma) info_map(" load address 0x%V", section->lma);
    if (os->update_dot_tree != nullptr)
      exp_fold_tree(os->update_dot_tree, os, zorv_abs_section_ptr, &map_dot);
  }
  map_print_newline();
  print_statement_list(os->children.head, os);
  if (section != nullptr && !lang_section_advances_dot(section)) map_dot = dot_before;
}

void print_assignment(lang_assignment_statement_type *a, lang_output_section_statement_type *os) {
  exp_node_type *exp = a->exp;
  const bool is_assert = exp->node_class == exp_assert;
  const bool is_provide = exp->node_class == exp_provide;
  const bool is_dot = !is_assert && strcmp(exp->u.assign.dst, ".") == 0;
  exp_node_type *tree = is_assert ? exp->u.assert_s.child : exp;

  map_print_spaces(section_name_map_length);

  asection *osec = os != nullptr ? os->zorv_section : nullptr;
  if (osec == nullptr) osec = zorv_abs_section_ptr;
  if (is_provide)
    exp_state.result.valid = false;
  else
    exp_fold_tree(tree, os, osec, &map_dot);

  char buffer[40];
  const char *column = buffer;
  if (exp_state.result.valid) {
    if (is_assert || is_dot || exp_state.assign_name != nullptr) {
      zorv_vma value = exp_state.result.value;
      if (exp_state.result.section != nullptr) value += exp_state.result.section->vma;
      buffer[0] = '0';
      buffer[1] = 'x';
      format_vma(buffer + 2, value);
      if (is_dot) map_dot = value;
    } else {
      zorv_link_hash_entry *h =
          zorv_link_hash_lookup(link_info.hash, exp->u.assign.dst, false, false, true);
      if (h != nullptr && is_defined(h)) {
        asection *sec = h->u.def.section;
        zorv_vma value = h->u.def.value + sec->output_offset;
        if (sec->output_section != nullptr) value += sec->output_section->vma;
        char digits[20];
        format_vma(digits, value);
        snprintf(buffer, sizeof buffer, "[0x%s]", digits);
      } else {
        column = "[unresolved]";
      }
    }
  } else {
    column = is_provide ? "[!provide]" : "*undef*";
  }
  exp_state.assign_name = nullptr;

  info_map("%s", column);
  map_print_spaces(assignment_value_width - int(strlen(column)));
  exp_print_tree(exp);
  map_print_newline();
}

// Address of a data, padding or reloc statement.
zorv_vma statement_address(asection *output_section, zorv_vma output_offset) {
  return output_offset + (output_section != nullptr ? output_section->vma : 0);
}

void print_data_statement(lang_data_statement_type *d) {
  zorv_vma addr = statement_address(d->output_section, d->output_offset);
  zorv_size_type size;
  const char *name;
  switch (d->type) {
  case lang_data_quad:
    size = 8;
    name = "QUAD";
    break;
  case lang_data_squad:
    size = 8;
    name = "SQUAD";
    break;
  case lang_data_long:
    size = 4;
    name = "LONG";
    break;
  case lang_data_short:
    size = 2;
    name = "SHORT";
    break;
  case lang_data_byte:
    size = 1;
    name = "BYTE";
    break;
  default:
    qk_internal_abort(QK_SOURCE_MODULE, __LINE__, "print_data_statement");
  }
  // A datum smaller than an address unit still takes one.
  zorv_vma units = to_units(size, d->output_section);
  if (units == 0) units = 1;

  map_print_spaces(section_name_map_length);
  info_map("0x%V %W %s 0x%v", addr, units, name, d->value);
  if (d->exp->node_class != exp_value) {
    map_print_spaces(1);
    exp_print_tree(d->exp);
  }
  map_print_newline();
  map_dot = addr + units;
}

void print_padding_statement(lang_padding_statement_type *p) {
  zorv_vma addr = statement_address(p->output_section, p->output_offset);
  zorv_vma units = to_units(p->size, p->output_section);
  info_map(" *fill*");
  map_print_spaces(9);
  info_map("0x%V %W ", addr, units);
  if (p->fill != nullptr) print_hex_bytes(p->fill->data, p->fill->size);
  map_print_newline();
  map_dot = addr + units;
}

void print_reloc_statement(lang_reloc_statement_type *r) {
  zorv_vma addr = statement_address(r->output_section, r->output_offset);
  const reloc_howto_type *howto = r->howto;
  if (howto == nullptr && link_info.output_zorv != nullptr)
    howto = zorv_reloc_type_lookup(link_info.output_zorv, r->reloc);
  if (howto == nullptr) QK_INTERNAL_ERROR();
  zorv_vma units = to_units(howto->size, r->output_section);

  map_print_spaces(section_name_map_length);
  info_map("0x%V %W RELOC %s ", addr, units, howto->name != nullptr ? howto->name : "");
  if (r->name != nullptr)
    info_map("%s+", r->name);
  else
    info_map("%s+", r->section != nullptr ? r->section->name : "");
  exp_print_tree(r->addend_exp);
  map_print_newline();
  map_dot = addr + units;
}

// The locals of the output's symbol table that lie in [addr, map_dot) of
// the section's output section.
void print_local_symbols(asection *section, zorv_vma addr) {
  zorv *output = link_info.output_zorv;
  if (section->output_section == nullptr) return;
  if (output == nullptr || output->target->symtab_upper_bound == nullptr ||
      output->target->canonicalize_symtab == nullptr)
    return;
  long upper = output->target->symtab_upper_bound(output);
  if (upper < 1) return;
  size_t slots = size_t(upper) / sizeof(asymbol *) + 1;
  auto **symbols = static_cast<asymbol **>(checked_malloc(slots * sizeof(asymbol *)));
  long count = output->target->canonicalize_symtab(output, symbols);
  for (long i = 0; i < count && size_t(i) < slots; ++i) {
    asymbol *sym = symbols[i];
    if (sym == nullptr || (sym->flags & SYM_LOCAL) == 0) continue;
    if (sym->section != section->output_section) continue;
    zorv_vma value = sym->section->vma + sym->value;
    if (value < addr || value >= map_dot) continue;
    const char *name = sym->name;
    if (name == nullptr || *name == '\0' || *name == '$') continue;
    if (zorv_is_local_label(output, sym)) continue;
    // A global of the same name is listed already, unless only a compiler
    // plugin's symbol file defines it.
    zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, name, false, false, true);
    if (h != nullptr && !(is_defined(h) && h->u.def.section->owner != nullptr &&
                          (h->u.def.section->owner->flags & FILE_PLUGIN) != 0))
      continue;
    map_print_spaces(section_name_map_length);
    info_map("0x%V        (local) %s\n", value, name);
  }
  free(symbols);
}

bool print_one_symbol_in(zorv_link_hash_entry *entry, void *data) {
  return qkemul_print_symbol(entry, data);
}

void print_memory_configuration() {
  info_map("\nMemory Configuration\n\n");
  info_map("%s", "Name");
  map_print_spaces(16 - 4 + 1);
  info_map("%s", "Origin");
  map_print_spaces(18 - 6 + 1);
  info_map("%s", "Length");
  map_print_spaces(18 - 6 + 1);
  info_map("Attributes\n");

  FILE *map = config.map_file;
  for (lang_memory_region_type *r = memory_region_list.head; r != nullptr; r = r->next) {
    char origin[20], length[20];
    format_vma(origin, r->origin);
    format_vma(length, r->length);
    fprintf(map, "%-16s 0x%-16s", r->name_list.name, origin);
    if (r->flags != 0 || r->not_flags != 0)
      fprintf(map, " 0x%-17s", length);
    else
      fprintf(map, " 0x%s", length);

    static const struct {
      flagword flag;
      char letter;
    } letters[] = {
        {SEC_ALLOC, 'a'}, {SEC_CODE, 'x'}, {SEC_READONLY, 'r'}, {SEC_DATA, 'w'}, {SEC_LOAD, 'l'}};
    for (const auto &l : letters)
      if ((r->flags & l.flag) != 0) fputc(l.letter, map);
    if (r->not_flags != 0) {
      fputc('!', map);
      for (const auto &l : letters)
        if ((r->not_flags & l.flag) != 0) fputc(l.letter, map);
    }
    fputc('\n', map);
  }
}

// "Discarded input sections" of one loaded file.
bool discarded_printed;

void print_discarded_of(lang_input_statement_type *file) {
  zorv *zfile = file->the_zorv;
  if (zfile == nullptr || file->flags.just_syms) return;
  if ((zfile->flags & (FILE_LINKER_CREATED | FILE_DYNAMIC)) != 0) return;
  for (asection *s = zfile->sections; s != nullptr; s = s->next) {
    if (s->output_section != nullptr && s->output_section->owner == link_info.output_zorv) continue;
    if ((s->flags & (SEC_LINKER_CREATED | SEC_KEEP)) != 0) continue;
    if (!discarded_printed) {
      info_map("\nDiscarded input sections\n\n");
      discarded_printed = true;
    }
    print_input_section(s, true);
  }
}

void start_map_symbol_stack() {
  if (map_symbol_stack_started) object_stack_free(&map_symbol_stack, nullptr);
  object_stack_begin(&map_symbol_stack, 1000, 0, checked_malloc, free);
  map_symbol_stack_started = true;
}

// The lists live only while the map is printed.
void release_symbol_lists() {
  if (listed_sections != nullptr) {
    for (asection *s : *listed_sections)
      s->userdata = nullptr;
    delete listed_sections;
    listed_sections = nullptr;
  }
  if (map_symbol_stack_started) {
    object_stack_free(&map_symbol_stack, nullptr);
    map_symbol_stack_started = false;
  }
}

} // namespace

void print_input_section(asection *i, bool is_discarded) {
  zorv_size_type size = i->size;
  info_map(" %s", i->name);
  size_t len = strlen(i->name) + 1;
  if (len > section_name_map_length - 2) {
    map_print_newline();
    len = 0;
  }
  map_print_spaces(section_name_map_length - int(len));

  zorv *output = link_info.output_zorv;
  const bool in_output = i->output_section != nullptr && i->output_section->owner == output;
  zorv_vma addr;
  if (in_output) {
    addr = i->output_section->vma + i->output_offset;
  } else {
    addr = map_dot;
    if (!is_discarded) size = 0;
  }

  char text[20];
  format_vma(text, addr);
  const zorv_vma units = to_units(size, i);
  info_map("0x%s %W %pB\n", text, units, i->owner);

  if (size != i->rawsize && i->rawsize != 0) {
    map_print_spaces(section_name_map_length + 3 + int(strlen(text)));
    info_map("%W (size before relaxing)\n", to_units(i->rawsize, i));
  }

  if (in_output) {
    if (link_info.reduce_memory_overheads) {
      zorv_link_hash_traverse(link_info.hash, print_one_symbol_in, i);
    } else if (auto *list = static_cast<map_symbol_list *>(i->userdata); list != nullptr) {
      // By value; symbols of equal value keep the table's order.
      std::vector<std::pair<map_symbol_node *, size_t>> nodes;
      nodes.reserve(list->count);
      for (map_symbol_node *n = list->head; n != nullptr; n = n->next)
        nodes.emplace_back(n, nodes.size());
      std::sort(nodes.begin(), nodes.end(), [](const auto &a, const auto &b) {
        int order = map_symbol_value_compare(&a.first, &b.first);
        return order != 0 ? order < 0 : a.second < b.second;
      });
      for (const auto &[n, index] : nodes)
        qkemul_print_symbol(n->entry, i);
    }
    if (addr + units > map_dot) map_dot = addr + units;
  }

  if (config.print_map_locals) print_local_symbols(i, addr);
}

bool print_one_symbol(zorv_link_hash_entry *entry, void *data) {
  auto *section = static_cast<asection *>(data);
  if (entry == nullptr || section == nullptr) return true;
  if (is_defined(entry) && entry->u.def.section == section) {
    zorv_vma value = entry->u.def.value + section->output_offset;
    if (section->output_section != nullptr) value += section->output_section->vma;
    map_print_spaces(section_name_map_length);
    info_map("0x%V   ", value);
    info_map("             %pT\n", entry->root.string);
  }
  return true;
}

bool map_collect_defined_symbol(zorv_link_hash_entry *entry, void *) {
  if (!is_defined(entry)) return true;
  asection *section = entry->u.def.section;
  if (section == nullptr || section->owner == nullptr || section->owner == link_info.output_zorv)
    return true;

  auto *list = static_cast<map_symbol_list *>(section->userdata);
  if (list == nullptr) {
    list = stat_alloc_record<map_symbol_list>();
    list->tail = &list->head;
    section->userdata = list;
    if (listed_sections == nullptr) listed_sections = new std::vector<asection *>();
    listed_sections->push_back(section);
  }
  auto *node = static_cast<map_symbol_node *>(
      object_stack_alloc(&map_symbol_stack, sizeof(map_symbol_node)));
  node->entry = entry;
  node->next = nullptr;
  *list->tail = node;
  list->tail = &node->next;
  ++list->count;
  return true;
}

int map_symbol_value_compare(const void *a, const void *b) {
  const auto *x = *static_cast<map_symbol_node *const *>(a);
  const auto *y = *static_cast<map_symbol_node *const *>(b);
  zorv_vma vx = x->entry->u.def.value, vy = y->entry->u.def.value;
  return vx < vy ? -1 : vx > vy ? 1 : 0;
}

void print_statement(lang_statement_union_type *s, lang_output_section_statement_type *os) {
  switch (s->header.kind) {
  case lang_address_statement_enum:
    info_map("Address of section %s set to ", s->address_statement.section_name);
    exp_print_tree(s->address_statement.address);
    map_print_newline();
    break;
  case lang_assignment_statement_enum:
    print_assignment(&s->assignment_statement, os);
    break;
  case lang_data_statement_enum:
    print_data_statement(&s->data_statement);
    break;
  case lang_fill_statement_enum:
    info_map(" FILL mask 0x");
    if (s->fill_statement.fill != nullptr)
      print_hex_bytes(s->fill_statement.fill->data, s->fill_statement.fill->size);
    map_print_newline();
    break;
  case lang_group_statement_enum:
    info_map("START GROUP\n");
    print_statement_list(s->group_statement.children.head, os);
    info_map("END GROUP\n");
    break;
  case lang_input_section_enum:
    print_input_section(s->input_section.section, false);
    break;
  case lang_input_statement_enum:
    if (s->input_statement.filename != nullptr) info_map("LOAD %s\n", s->input_statement.filename);
    break;
  case lang_insert_statement_enum:
    info_map("INSERT %s %s\n", s->insert_statement.is_before ? "BEFORE" : "AFTER",
             s->insert_statement.where);
    break;
  case lang_output_section_statement_enum:
    print_output_section_statement(&s->output_section_statement);
    break;
  case lang_output_statement_enum:
    info_map("OUTPUT(%s", s->output_statement.name);
    if (output_target_name != nullptr) info_map(" %s", output_target_name);
    info_map(")\n");
    break;
  case lang_padding_statement_enum:
    print_padding_statement(&s->padding_statement);
    break;
  case lang_reloc_statement_enum:
    print_reloc_statement(&s->reloc_statement);
    break;
  case lang_target_statement_enum:
    info_map("TARGET(%s)\n", s->target_statement.target);
    break;
  case lang_wild_statement_enum:
    print_wild_statement(&s->wild_statement, os);
    break;
  case lang_constructors_statement_enum:
    if (constructor_list.head != nullptr) {
      if (sort_constructors)
        info_map(" SORT (CONSTRUCTORS)\n");
      else
        info_map(" CONSTRUCTORS\n");
      print_statement_list(constructor_list.head, os);
    }
    break;
  case lang_object_symbols_statement_enum:
    info_map(" CREATE_OBJECT_SYMBOLS\n");
    break;
  default:
    info_map("Fail with %d\n", int32_t(s->header.kind));
    QK_INTERNAL_ERROR();
  }
}

void lang_map() {
  map_dot = 0;
  qkfile_print_remap_table();

  if (config.print_map_discarded) {
    discarded_printed = false;
    // Every loaded input, archive members too (they are loaded without
    // being statements of the script, so they are not "real" ones).
    for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded)
      print_discarded_of(f);
    if (!discarded_printed) info_map("\nThere are no discarded input sections\n");
  }

  if (config.map_file != nullptr) print_memory_configuration();

  info_map("\nLinker script and memory map\n\n");

  if (!link_info.reduce_memory_overheads && link_info.hash != nullptr) {
    start_map_symbol_stack();
    zorv_link_hash_traverse(link_info.hash, map_collect_defined_symbol, nullptr);
  }

  exp_state.phase = lang_fixed_phase_enum;
  ++statement_iteration;
  print_statement_list(root_statement_list.head, abs_output_section);

  qkemul_extra_map_file_text(link_info.output_zorv, &link_info, config.map_file);
  release_symbol_lists();
}

void print_statements_debug(lang_statement_union_type *s, int count) {
  FILE *saved = config.map_file;
  config.map_file = stderr;
  for (; s != nullptr && count != 0; s = s->header.next) {
    print_statement(s, abs_output_section);
    if (count > 0) --count;
  }
  fflush(stderr);
  config.map_file = saved;
}
