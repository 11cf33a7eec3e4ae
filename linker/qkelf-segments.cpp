// Segment mapping and the CTF hooks of the ELF emulation.
//
// Once sections have sizes and addresses, the output's program headers are
// decided (which sections share a PT_LOAD, where PT_TLS, PT_NOTE ... go).
// That decision feeds back into the layout: the program headers sit in
// front of the first section, so their number moves everything; relaxation
// may shrink code; and sections with SHF_LINK_ORDER (exception index tables,
// metadata that describes other sections) must appear in the order of the
// sections they describe, which is only known after addresses are given.
// map_segments repeats layout and mapping until nothing changes, at most ten
// times; late passes accept a smaller header table without laying out again
// so that the loop cannot swing between two layouts.
//
// The CTF hooks let the CTF linker share the output's ELF string table and
// learn the output's symbol numbering, so that type information can refer
// to symbols by index.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "ctf/ctf-api.h"
#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkelf.h"
#include "linker/qkmisc.h"
#include "linker/qksize.h"
#include "objfile/elf/elf-segments.h"
#include "objfile/elf/elf-strtab.h"
#include "objfile/elf/elf.h"
#include "utility/checked_alloc.h"

bool qkelf_link_order_collected;

namespace {

bool output_is_elf() {
  zorv *output = link_info.output_zorv;
  return output != nullptr && zorv_get_flavour(output) == zorv_target_elf_flavour;
}

// The section an input section's SHF_LINK_ORDER names, or NULL.
asection *linked_to_of(const asection *section) {
  if (section == nullptr || section->owner == nullptr ||
      zorv_get_flavour(section->owner) != zorv_target_elf_flavour)
    return nullptr;
  const elf_section_data *data = elf_section_data_of(section);
  return data != nullptr ? data->linked_to : nullptr;
}

bool is_ordered(const asection *section) {
  return (section->flags & SEC_LINKER_CREATED) == 0 && linked_to_of(section) != nullptr;
}

void add_link_order_entry(lang_output_section_statement_type *os, lang_input_section_type *is) {
  auto *record = static_cast<qkelf_link_order_record *>(os->emul_data);
  if (record == nullptr) {
    record = static_cast<qkelf_link_order_record *>(
        checked_malloc(sizeof(qkelf_link_order_record) +
                       qkelf_link_order_initial_capacity * sizeof(qkelf_link_order_entry)));
    record->capacity = qkelf_link_order_initial_capacity;
    record->count = 0;
    record->ordered = 0;
    os->emul_data = record;
  } else if (record->count == record->capacity) {
    if (record->capacity > UINT32_MAX / 2) QK_INTERNAL_ERROR();
    uint32_t capacity = record->capacity * 2;
    record = static_cast<qkelf_link_order_record *>(
        checked_realloc(record, sizeof(qkelf_link_order_record) +
                                    size_t(capacity) * sizeof(qkelf_link_order_entry)));
    record->capacity = capacity;
    os->emul_data = record;
  }
  qkelf_link_order_entries(record)[record->count] = {is, record->count};
  ++record->count;
  if (is_ordered(is->section)) ++record->ordered;
}

zorv_vma output_load_address(const asection *section) {
  const asection *out = section->output_section;
  return (out != nullptr ? out->lma : 0) + section->output_offset;
}

zorv_vma output_address(const asection *section) {
  const asection *out = section->output_section;
  return (out != nullptr ? out->vma : 0) + section->output_offset;
}

// Sorts the runs of entries that one wildcard pattern matched and, when the
// order changed, gives the statements the sections in the new order. True
// when anything moved.
bool sort_link_order_record(qkelf_link_order_record *record) {
  qkelf_link_order_entry *entries = qkelf_link_order_entries(record);
  const uint32_t count = record->count;
  auto before = [](const qkelf_link_order_entry &a, const qkelf_link_order_entry &b) {
    return qkelf_compare_link_order(&a, &b) < 0;
  };
  for (uint32_t i = 0; i < count;) {
    uint32_t j = i + 1;
    while (j < count && entries[j].statement->pattern == entries[i].statement->pattern)
      ++j;
    if (j - i >= 2) std::sort(entries + i, entries + j, before);
    i = j;
  }

  bool moved = false;
  for (uint32_t k = 0; k < count && !moved; ++k)
    moved = entries[k].creation_index != k;
  if (!moved) return false;

  // The statements keep their places in the statement list; the sections
  // move between them.
  std::vector<asection *> sections(count);
  for (uint32_t k = 0; k < count; ++k)
    sections[k] = entries[k].statement->section;
  std::sort(entries, entries + count,
            [](const qkelf_link_order_entry &a, const qkelf_link_order_entry &b) {
              return a.creation_index < b.creation_index;
            });
  for (uint32_t k = 0; k < count; ++k)
    entries[k].statement->section = sections[k];
  return true;
}

} // namespace

void qkelf_collect_link_order_sections(lang_statement_union_type *list,
                                       lang_output_section_statement_type *os) {
  for (lang_statement_union_type *s = list; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
    case lang_group_statement_enum:
      qkelf_collect_link_order_sections(s->group_statement.children.head, os);
      break;
    case lang_wild_statement_enum:
      qkelf_collect_link_order_sections(s->wild_statement.children.head, os);
      break;
    case lang_output_section_statement_enum:
      if (s->output_section_statement.constraint != lang_constraint_disabled)
        qkelf_collect_link_order_sections(s->output_section_statement.children.head,
                                          &s->output_section_statement);
      break;
    case lang_constructors_statement_enum:
      qkelf_collect_link_order_sections(constructor_list.head, os);
      break;
    case lang_input_section_enum: {
      asection *section = s->input_section.section;
      if (os == nullptr || section == nullptr) break;
      const asection *out = section->output_section;
      if (out == nullptr || out->owner != link_info.output_zorv) break;
      if ((section->flags & SEC_EXCLUDE) != 0) break;
      const flagword tls_load = SEC_THREAD_LOCAL | SEC_LOAD;
      if ((section->flags & SEC_HAS_CONTENTS) != 0 || (section->flags & tls_load) == tls_load)
        add_link_order_entry(os, &s->input_section);
      break;
    }
    default:
      break;
    }
  }
}

int qkelf_compare_link_order(const qkelf_link_order_entry *a, const qkelf_link_order_entry *b) {
  const asection *la = linked_to_of(a->statement->section);
  const asection *lb = linked_to_of(b->statement->section);
  if (la != nullptr && lb != nullptr) {
    zorv_vma apos = output_load_address(la), bpos = output_load_address(lb);
    if (apos != bpos) return apos < bpos ? -1 : 1;
    if (!zorv_link_relocatable(&link_info) && la->size != lb->size)
      return la->size < lb->size ? -1 : 1;
    apos = output_address(la);
    bpos = output_address(lb);
    if (apos != bpos) return apos < bpos ? -1 : 1;
  } else if (la != nullptr) {
    return 1;
  } else if (lb != nullptr) {
    return -1;
  }
  if (a->creation_index != b->creation_index) return a->creation_index < b->creation_index ? -1 : 1;
  return 0;
}

bool qkelf_order_link_order_sections() {
  if (!qkelf_link_order_collected) {
    qkelf_link_order_collected = true;
    qkelf_collect_link_order_sections(root_statement_list.head, nullptr);
  }
  bool changed = false;
  for (lang_output_section_statement_type *os = output_section_chain.head; os != nullptr;
       os = os->next_os) {
    auto *record = static_cast<qkelf_link_order_record *>(os->emul_data);
    if (record == nullptr || record->ordered == 0) continue;
    if (record->ordered != record->count && zorv_link_relocatable(&link_info))
      info_stderr("%F%P: %pA has both ordered and unordered sections\n", os->zorv_section);
    if (record->count > 1 && sort_link_order_record(record)) changed = true;
  }
  return changed;
}

void map_segments(bool need_layout) {
  zorv *output = link_info.output_zorv;
  const bool elf = output_is_elf();
  const bool relocatable = zorv_link_relocatable(&link_info);
  int tries = 10;
  do {
    lang_relax_sections(need_layout);
    need_layout = false;

    if (elf && qkelf_order_link_order_sections()) need_layout = true;

    elf_output_data *od = elf ? elf_tdata(output)->output_part : nullptr;
    if (od != nullptr && !relocatable) {
      const uint64_t phdr_size = od->program_header_size;
      if (program_header_list == nullptr) od->segment_map = nullptr;
      if (!_zorv_elf_build_segment_map(output, &link_info, &need_layout))
        info_stderr("%F%P: map sections to segments failed: %E\n");
      if (od->program_header_size != phdr_size) {
        // Early passes follow every change; later ones only growth, so a
        // header table that would shrink and grow again cannot loop.
        if (tries > 6 || od->program_header_size > phdr_size)
          need_layout = true;
        else
          od->program_header_size = phdr_size;
      }
    }
  } while (need_layout && --tries != 0);

  if (tries == 0) info_stderr("%F%P: looping in map_segments\n");

  if (elf && program_header_list == nullptr) {
    const elf_backend_data *bed = get_elf_backend_data(output);
    if (bed->strip_zero_sized_dynamic_sections != nullptr &&
        !bed->strip_zero_sized_dynamic_sections(&link_info))
      info_stderr("%F%P: failed to strip zero-sized dynamic sections\n");
  }
}

// ---------------------------------------------------------------------------
// CTF

bool qkelf_emit_ctf_early() {
  return !output_is_elf();
}

const char *qkelf_ctf_strtab_iter(uint32_t *offset, void *data) {
  auto *state = static_cast<qkelf_ctf_strtab_iter_state *>(data);
  if (state->next_index == 0) state->next_index = 1;
  const size_t count = _zorv_elf_strtab_count(state->strtab);
  while (state->next_index < count) {
    zorv_size_type where = 0;
    const char *text = _zorv_elf_strtab_str(state->strtab, state->next_index++, &where);
    if (text == nullptr) continue;
    // CTF's external string references carry 31 bits: a string further out
    // cannot be shared, but the ones after it in the walk may still be.
    if (where >= (zorv_size_type{1} << 31)) continue;
    *offset = uint32_t(where);
    return text;
  }
  state->next_index = 0;
  return nullptr;
}

namespace {
// Set once handing a symbol to CTF failed: the rest are not handed over and
// the symbols are not indexed, so the CTF is written unfiltered.
bool ctf_symbols_failed;
} // namespace

void qkelf_acquire_strings_for_ctf(ctf_dict *dict, elf_strtab_builder *strtab) {
  if (dict == nullptr || !output_is_elf()) return;
  static qkelf_ctf_strtab_iter_state state;
  state = {strtab, 0};
  if (ctf_link_associate_strtab(dict, qkelf_ctf_strtab_iter, &state) < 0)
    info_stderr("%P: warning: CTF strtab association failed; strings will not be shared: %s\n",
                ctf_error_text(ctf_last_error(dict)));
}

uint32_t qkelf_ctf_symbol_value(uint64_t value) {
  // A non-zero value must stay non-zero in 32 bits, or the symbol would
  // look like an absolute zero and be skipped, shifting every later entry.
  const uint32_t low = uint32_t(value);
  return value != 0 && low == 0 ? 1 : low;
}

void qkelf_new_dynsym_for_ctf(ctf_dict *dict, int symbol_index, Elf_Internal_Sym *symbol) {
  if (dict == nullptr) return;
  if (symbol != nullptr) {
    if (ctf_symbols_failed) return;
    ctf_link_sym_t record{
        .st_name = nullptr,
        .st_nameidx = uint32_t(symbol->st_name),
        .st_nameidx_set = 1,
        .st_symidx = uint32_t(symbol_index),
        .st_shndx = symbol->st_shndx,
        .st_type = uint32_t(symbol->st_info & 0xf),
        .st_value = qkelf_ctf_symbol_value(symbol->st_value),
    };
    if (ctf_link_add_symbol(dict, &record) < 0) {
      info_stderr("%P: warning: CTF symbol addition failed; CTF will not be tied to symbols: %s\n",
                  ctf_error_text(ctf_last_error(dict)));
      ctf_symbols_failed = true;
    }
    return;
  }
  if (ctf_symbols_failed) {
    ctf_symbols_failed = false;
    return;
  }
  if (ctf_link_shuffle_symbols(dict) < 0)
    info_stderr("%P: warning: CTF symbol shuffling failed; CTF will not be tied to symbols: %s\n",
                ctf_error_text(ctf_last_error(dict)));
}
