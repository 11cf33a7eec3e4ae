// Feeds arbitrary bytes to the ELF final link as one RISC-V input object: its
// symbols are added, its sections placed in output sections of their own
// names, and the final link relocates and writes it, as a relocatable link
// or, for inputs of odd length, as a static executable at fixed addresses
// whose mergeable sections are merged and whose code is relaxed first.
// Nothing may crash, leak or read out of bounds; a refused input simply
// fails the link.
#include "fuzz/fuzz_link_support.h"
#include "objfile/core/linker.h"
#include "objfile/core/zorv.h"
#include "objfile/elf/elf-segments.h"
#include "objfile/elflink/elflink-add.h"
#include "objfile/elflink/elflink-discard.h"
#include "objfile/elflink/elflink-dynamic.h"
#include "objfile/elflink/elflink-final.h"
#include "objfile/elflink/elflink-relocs.h"
#include "objfile/elflink/elflink.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using fuzz_link::callbacks;
using fuzz_link::quiet;

zorv *open_in_memory(const uint8_t *data, size_t size) {
  return fuzz_link::open_in_memory(data, size, &riscv_elf64_vec, "fuzz.o");
}

zorv_vma align_up(zorv_vma value, unsigned power) {
  if (power > 16) power = 16;
  zorv_vma a = zorv_vma(1) << power;
  return (value + a - 1) & ~(a - 1);
}

// Every section with something to write goes to an output section of its
// name; groups and excluded sections are dropped.
bool map_sections(zorv *input, zorv *output, zorv_link_info *info) {
  for (asection *isec = input->sections; isec != nullptr; isec = isec->next) {
    bool wanted = (isec->flags & (SEC_EXCLUDE | SEC_GROUP)) == 0 &&
                  isec->output_section == nullptr &&
                  (isec->size != 0 || (isec->flags & SEC_RELOC) != 0) && isec->size < (1u << 24);
    if (!wanted) {
      if (isec->output_section == nullptr) isec->output_section = zorv_abs_section_ptr;
      continue;
    }
    flagword flags = isec->flags & (SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE | SEC_DATA |
                                    SEC_HAS_CONTENTS | SEC_THREAD_LOCAL | SEC_DEBUGGING);
    asection *o = zorv_get_section_by_name(output, isec->name);
    if (o == nullptr) {
      o = zorv_make_section_with_flags(output, isec->name, flags);
      if (o == nullptr) return false;
      o->use_rela = 1;
      output->target->init_private_section_data(input, isec, output, o, info);
    }
    isec->output_section = o;
  }
  return true;
}

bool placed(const asection *isec) {
  const asection *o = isec->output_section;
  return o != nullptr && !zorv_is_abs_section(o) && (isec->flags & SEC_EXCLUDE) == 0;
}

// Each mapped section's place in its output section, in input order; a
// section merging left out (a duplicate of another) gets none. With
// `orders` the link orders that the final link follows are made too.
bool lay_out_sections(zorv *input, zorv *output, bool orders) {
  for (asection *o = output->sections; o != nullptr; o = o->next)
    o->size = 0;
  for (asection *isec = input->sections; isec != nullptr; isec = isec->next) {
    if (!placed(isec)) continue;
    asection *o = isec->output_section;
    zorv_vma offset = align_up(o->size, isec->alignment_power);
    isec->output_offset = offset;
    o->size = offset + isec->size;
    if (!orders) continue;
    zorv_link_order *lo = zorv_new_link_order(output, o);
    if (lo == nullptr) return false;
    lo->type = zorv_link_order_indirect;
    lo->offset = offset;
    lo->size = isec->size;
    lo->u.indirect.section = isec;
  }
  return true;
}

// Fixed addresses for an executable: allocated sections one after another
// from 0x10000, each on a page of its own.
void assign_addresses(zorv *output) {
  zorv_vma cursor = 0x10000;
  for (asection *o = output->sections; o != nullptr; o = o->next) {
    if ((o->flags & SEC_ALLOC) == 0) continue;
    cursor = align_up(cursor, 12) + 0x1000;
    o->vma = o->lma = cursor;
    cursor += o->size;
  }
}

// Before an executable's final link the front end gives every common
// symbol its place; so does this harness.
bool define_commons(zorv *output, zorv_link_info *info) {
  struct pass {
    zorv *output;
    zorv_link_info *info;
    bool ok;
  } state{output, info, true};
  zorv_link_hash_traverse(
      info->hash,
      [](zorv_link_hash_entry *h, void *data) {
        auto *state = static_cast<pass *>(data);
        if (h->type == zorv_link_hash_common &&
            !state->output->target->define_common_symbol(state->output, state->info, h))
          state->ok = false;
        return state->ok;
      },
      &state);
  return state.ok;
}

// Relaxation as the front end runs it: every pass, round after round while
// a section shrank, the sections laid out and given addresses again before
// each round.
bool relax(zorv *input, zorv *output, zorv_link_info *info) {
  constexpr int passes = 2, most_rounds = 32;
  for (info->relax_pass = 0; info->relax_pass < passes; ++info->relax_pass) {
    bool again = true;
    for (info->relax_trip = 0; again && info->relax_trip < most_rounds; ++info->relax_trip) {
      again = false;
      if (!lay_out_sections(input, output, false)) return false;
      assign_addresses(output);
      for (asection *isec = input->sections; isec != nullptr; isec = isec->next) {
        if (!placed(isec)) continue;
        bool shrank = false;
        if (!input->target->relax_section(input, isec, info, &shrank)) return false;
        again = again || shrank;
      }
    }
  }
  info->relax_pass = passes;
  return true;
}

std::string output_path() {
  char name[] = "/tmp/fuzz-elf-final-XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string path = [] {
    zorv_init();
    zorv_set_error_handler(quiet);
    std::string p = output_path();
    atexit([] { unlink(path.c_str()); });
    return p;
  }();

  zorv *input = open_in_memory(data, size);
  if (input == nullptr) return 0;
  if (!zorv_check_format(input, zorv_object)) {
    zorv_close(input);
    return 0;
  }
  zorv *output = zorv_openw(path.c_str(), "elf64-littleriscv");
  if (output == nullptr || !zorv_set_format(output, zorv_object)) {
    if (output != nullptr) zorv_close_all_done(output);
    zorv_close(input);
    return 0;
  }
  output->target->set_arch_mach(output, zorv_arch_riscv, 164);
  bool executable = (size & 1) != 0;

  zorv_link_info info{};
  info.callbacks = &callbacks;
  info.output_zorv = output;
  info.output_type = executable ? zorv_link_output_executable : zorv_link_output_relocatable;
  info.resolve_section_groups = executable;
  info.discard = 0;
  info.max_cache_size = -1;
  info.input_zorvs = input;
  info.input_zorvs_tail = &input->link.next;
  info.hash = output->target->link_hash_table_create(output);
  if (executable) output->flags |= FILE_EXEC | FILE_D_PAGED;

  zorv_already_linked_table_init();
  bool ok = info.hash != nullptr && zorv_elf_link_add_symbols(input, &info);
  for (asection *s = input->sections; ok && s != nullptr; s = s->next)
    _zorv_elf_section_already_linked(input, s, &info);
  // The check reads ahead from the file's map where it has one: the bytes
  // stand for a map for the moment.
  input->read_map = data;
  input->read_map_size = size;
  ok = ok && _zorv_elf_link_check_relocs(input, &info);
  input->read_map = nullptr;
  input->read_map_size = 0;
  ok = ok && (!executable || define_commons(output, &info));
  ok = ok && map_sections(input, output, &info);
  // An executable's mergeable sections are merged, as the front end has
  // them merged before it sizes the sections.
  ok = ok && (!executable || _zorv_elf_merge_sections(output, &info));
  ok = ok && (!executable || relax(input, output, &info));
  ok = ok && lay_out_sections(input, output, true);
  if (ok && executable) {
    assign_addresses(output);
    ok = _zorv_elf_build_segment_map(output, &info, nullptr);
  }
  ok = ok && output->target->final_link(output, &info);
  // The output's close frees the table, whose entries point into the
  // input: the output goes first.
  if (ok)
    zorv_close(output);
  else
    zorv_close_all_done(output);
  zorv_close(input);
  zorv_already_linked_table_free();
  return 0;
}
