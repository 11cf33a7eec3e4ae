// The RISC-V ELF back end's setters for the front end.
//
// The back end's link hash table, where these pointers belong, comes with
// the back end itself; until then the setters keep the last pointers handed
// over, per word size, so that nothing the emulations pass is lost.
#include "objfile/riscv/elfnn-riscv.h"

namespace {

struct pending_settings {
  riscv_link_options *options;
  const int *data_segment_phase;
};

pending_settings pending64;
pending_settings pending32;

} // namespace

void riscv_elf64_set_link_options(zorv_link_info *, riscv_link_options *options) {
  pending64.options = options;
}

void riscv_elf32_set_link_options(zorv_link_info *, riscv_link_options *options) {
  pending32.options = options;
}

void riscv_elf64_set_data_segment_phase(zorv_link_info *, const int *phase) {
  pending64.data_segment_phase = phase;
}

void riscv_elf32_set_data_segment_phase(zorv_link_info *, const int *phase) {
  pending32.data_segment_phase = phase;
}
