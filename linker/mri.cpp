// MRI-style scripts: the commands' operations and the building of output
// sections from the lists the commands fill.
//
// The section commands may come in any order and may repeat (a later SECT
// for the same section replaces the earlier one), so they cannot become
// statements as they are read. Each command keeps a list of names; at the
// end of the script ORDER (merged with SECT) gives the output sections in
// order, and the other lists add each section's address, alignment,
// sub-alignment, load status and aliased inputs.
#include "linker/mri.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "linker/qkbuild.h"
#include "linker/qkexp.h"
#include "linker/qkinput.h"
#include "linker/qklang.h"
#include "linker/qkmisc.h"
#include "linker/qktokens.h"
#include "utility/checked_alloc.h"

namespace {

mri_section_record *mri_order_list;
mri_section_record *mri_sect_list;
mri_section_record *mri_absolute_list;
mri_section_record *mri_align_list;
mri_section_record *mri_alignmod_list;
mri_section_record *mri_alias_list;
exp_node_type *mri_base_address;
bool mri_statements_built;
// Every record made, also those a later mention dropped from its list: they
// stay reachable for the whole run and are released together.
std::vector<mri_section_record *> all_records;

mri_section_record *new_record(const char *name) {
  auto *record = static_cast<mri_section_record *>(checked_malloc(sizeof(mri_section_record)));
  all_records.push_back(record);
  *record = mri_section_record{};
  record->name = name;
  return record;
}

// Drops every earlier mention of `name` from the list, then appends a fresh
// record for it, so that the last mention decides both value and place.
mri_section_record *add_to_list(mri_section_record **list, const char *name) {
  mri_section_record **link = list;
  while (*link != nullptr) {
    if (strcmp((*link)->name, name) == 0)
      *link = (*link)->next;
    else
      link = &(*link)->next;
  }
  mri_section_record *record = new_record(name);
  *link = record;
  return record;
}

mri_section_record *find(mri_section_record *list, const char *name) {
  for (; list != nullptr; list = list->next)
    if (strcmp(list->name, name) == 0) return list;
  return nullptr;
}

// A wild statement taking every input section named `name` from any file.
void add_wild_for(const char *name) {
  auto *pattern = stat_alloc_record<wildcard_list>();
  *pattern = wildcard_list{};
  pattern->section_pattern.name = name;
  pattern->section_pattern.sorted = sort_none;
  lang_add_wild(nullptr, pattern, false);
}

// SECT entries join ORDER: an ordered section takes the SECT address, an
// unordered one goes after the ordered ones.
void merge_sect_into_order() {
  if (mri_order_list == nullptr) {
    mri_order_list = mri_sect_list;
    return;
  }
  mri_section_record **tail = &mri_order_list;
  while (*tail != nullptr)
    tail = &(*tail)->next;
  for (mri_section_record *sect = mri_sect_list; sect != nullptr; sect = sect->next) {
    if (mri_section_record *ordered = find(mri_order_list, sect->name)) {
      ordered->address = sect->address;
    } else {
      mri_section_record *record = new_record(sect->name);
      record->address = sect->address;
      *tail = record;
      tail = &record->next;
    }
  }
}

void build_output_section(mri_section_record *section) {
  mri_section_record *align = find(mri_align_list, section->name);
  mri_section_record *alignmod = find(mri_alignmod_list, section->name);
  exp_node_type *alignment = align != nullptr ? align->alignment : nullptr;
  exp_node_type *subalignment = alignmod != nullptr ? alignmod->subalignment : nullptr;

  // BASE places only the first section; the rest follow at ".".
  exp_node_type *address = mri_base_address;
  if (address == nullptr) address = section->address;
  if (address == nullptr) address = exp_new_name(NAME, ".");
  mri_base_address = nullptr;

  lang_enter_output_section_statement(section->name, address,
                                      section->loaded != 0 ? normal_section : noload_section,
                                      nullptr, alignment, subalignment, nullptr, 0, 0);
  add_wild_for(section->name);
  for (mri_section_record *alias = mri_alias_list; alias != nullptr; alias = alias->next)
    if (alias->alias_target != nullptr && strcmp(alias->alias_target, section->name) == 0)
      add_wild_for(alias->name);
  lang_leave_output_section_statement(nullptr, "*default*", nullptr, nullptr);
}

} // namespace

void mri_section(const char *name, exp_node_type *address) {
  add_to_list(&mri_sect_list, name)->address = address;
}

void mri_order(const char *name) {
  add_to_list(&mri_order_list, name);
}

void mri_absolute(const char *name) {
  add_to_list(&mri_absolute_list, name);
}

void mri_align(const char *name, exp_node_type *alignment) {
  add_to_list(&mri_align_list, name)->alignment = alignment;
}

void mri_alignmod(const char *name, exp_node_type *subalignment) {
  add_to_list(&mri_alignmod_list, name)->subalignment = subalignment;
}

void mri_alias(const char *output, const char *input, int number) {
  if (input == nullptr) {
    // Sections given by number are named by the number's decimal text.
    char text[16];
    std::snprintf(text, sizeof text, "%d", number);
    input = stat_strdup(text);
  }
  add_to_list(&mri_alias_list, input)->alias_target = output;
}

void mri_base(exp_node_type *address) {
  mri_base_address = address;
}

void mri_load(const char *name) {
  mri_base_address = nullptr;
  lang_add_input_file(name, lang_input_file_is_file_enum, nullptr);
}

void mri_name(const char *name) {
  lang_set_output_file_name(name, true);
}

void mri_format(const char *name) {
  if (strcmp(name, "S") == 0)
    lang_add_output_format("srec", nullptr, nullptr, true);
  else
    info_stderr("%F%P: unknown format type %s\n", name);
}

void mri_public(const char *name, exp_node_type *value) {
  lang_add_assignment(exp_new_assign(name, value, false));
}

void mri_truncate(unsigned int) {}

void mri_build_statements() {
  if (mri_statements_built) return;

  merge_sect_into_order();

  if (mri_absolute_list != nullptr) {
    if (mri_order_list == nullptr) mri_order_list = mri_absolute_list;
    for (mri_section_record *s = mri_order_list; s != nullptr; s = s->next)
      s->loaded = find(mri_absolute_list, s->name) != nullptr ? 1 : 0;
  } else {
    if (mri_order_list == nullptr) {
      mri_statements_built = true; // the script describes no sections
      return;
    }
    for (mri_section_record *s = mri_order_list; s != nullptr; s = s->next)
      s->loaded = 1;
  }

  for (mri_section_record *s = mri_order_list; s != nullptr; s = s->next)
    build_output_section(s);
  mri_statements_built = true;
}

void mri_reset_state() {
  for (mri_section_record *record : all_records)
    free(record);
  all_records.clear();
  mri_order_list = nullptr;
  mri_sect_list = nullptr;
  mri_absolute_list = nullptr;
  mri_align_list = nullptr;
  mri_alignmod_list = nullptr;
  mri_alias_list = nullptr;
  mri_base_address = nullptr;
  mri_statements_built = false;
}
