// MRI-style scripts (-c): the operations the grammar calls for their
// commands.
//
// Commands that describe output sections (SECT, ORDER, ABSOLUTE, ALIGN,
// ALIGNMOD, ALIAS, BASE) record facts that mri_build_statements turns into
// output-section statements when the script ends; LOAD, PUBLIC, NAME and
// FORMAT act at once.
#pragma once

struct exp_node_type;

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
