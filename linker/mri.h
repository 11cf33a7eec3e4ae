// MRI-style scripts (-c): the operations the grammar calls for their
// commands.
//
// MRI scripts are line-oriented: each command is one fact about the link.
// LOAD, PUBLIC, NAME and FORMAT act at once by adding ordinary statements.
// The commands that describe output sections (SECT, ORDER, ABSOLUTE, ALIGN,
// ALIGNMOD, ALIAS, BASE) only record facts in lists; when the script ends,
// mri_build_statements turns the lists into output-section statements, one
// wild statement per section name, so an MRI script links like any linker
// script.
#pragma once

#include <cstdint>

struct exp_node_type;

// One entry of a command's list; a name appears at most once in a list, at
// the place of its last mention.
struct mri_section_record {
  mri_section_record *next;
  const char *name;            // section name (ALIAS: the input sections brought in)
  const char *alias_target;    // ALIAS: the output section receiving them
  exp_node_type *address;      // SECT
  exp_node_type *alignment;    // ALIGN
  exp_node_type *subalignment; // ALIGNMOD
  int32_t loaded;              // 1 allocated and loaded, 0 NOLOAD
};

void mri_section(const char *name, exp_node_type *address);
void mri_order(const char *name);
void mri_absolute(const char *name);
void mri_align(const char *name, exp_node_type *alignment);
void mri_alignmod(const char *name, exp_node_type *subalignment);
// ALIAS output, input: `input` is null when the input section was given by
// number.
void mri_alias(const char *output, const char *input, int number);
void mri_base(exp_node_type *address);
void mri_load(const char *name);
void mri_name(const char *name);
void mri_format(const char *name);
void mri_public(const char *name, exp_node_type *value);
void mri_truncate(unsigned int count);
// Turns what the commands recorded into statements; once per run.
void mri_build_statements();

// Forgets every list and the built flag and frees the records, so that tests
// can read several scripts in one process.
void mri_reset_state();
