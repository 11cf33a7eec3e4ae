// MRI-style scripts: the grammar and the scanner read them, but this build
// does not carry out their commands yet. Every command that would need
// their support stops the run, so that no script is half obeyed.
#include "linker/mri.h"

#include "linker/qkmisc.h"
#include "utility/checked_alloc.h"

namespace {

[[noreturn]] void not_supported() {
  info_stderr("%F%P: MRI scripts are not supported yet\n");
  program_exit(1); // not reached: the message ends the run
}

} // namespace

void mri_section(const char *, exp_node_type *) {
  not_supported();
}
void mri_order(const char *) {
  not_supported();
}
void mri_absolute(const char *) {
  not_supported();
}
void mri_align(const char *, exp_node_type *) {
  not_supported();
}
void mri_alignmod(const char *, exp_node_type *) {
  not_supported();
}
void mri_alias(const char *, const char *, int) {
  not_supported();
}
void mri_base(exp_node_type *) {
  not_supported();
}
void mri_load(const char *) {
  not_supported();
}
void mri_name(const char *) {
  not_supported();
}
void mri_format(const char *) {
  not_supported();
}
void mri_public(const char *, exp_node_type *) {
  not_supported();
}
void mri_truncate(unsigned int) {
  not_supported();
}
void mri_build_statements() {
  not_supported();
}
