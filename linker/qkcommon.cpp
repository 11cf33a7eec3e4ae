// Common symbol allocation.
//
// The output target's define-common operation gives each common symbol its
// place at the end of the common section of the file that declared it. With
// --sort-common the symbols are taken in passes by alignment, so that the
// ones of equal alignment end up next to each other and little padding is
// needed between them.
#include "linker/qkcommon.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "linker/qk.h"
#include "linker/qkmisc.h"
#include "objfile/core/syms.h"

namespace {

// "Allocating common symbols" is printed once, before the first row.
bool common_heading_printed;

constexpr int demangle_params_and_qualifiers = 0x1 | 0x2;

void print_common_row(const char *name, zorv_size_type size, asection *section) {
  FILE *map = config.map_file;
  if (!common_heading_printed) {
    info_map("\nAllocating common symbols\n");
    info_map("Common symbol       size              file\n\n");
    common_heading_printed = true;
  }

  char *demangled = nullptr;
  if (command_line.demangling)
    demangled = zorv_demangle(link_info.output_zorv, name, demangle_params_and_qualifiers);
  const char *shown = demangled != nullptr ? demangled : name;
  info_map("%s", shown);
  size_t length = strlen(shown);
  free(demangled);
  if (length >= 19) {
    map_print_newline();
    length = 0;
  }

  char digits[24];
  snprintf(digits, sizeof digits, "%" PRIx64, static_cast<uint64_t>(size));
  fprintf(map, "%*s0x%-16s", static_cast<int>(20 - length), "", digits);
  info_map("%pB\n", section != nullptr ? section->owner : nullptr);
}

void traverse_with_power(unsigned int *power) {
  zorv_link_hash_traverse(link_info.hash, lang_one_common, power);
}

} // namespace

void lang_common() {
  if (link_info.inhibit_common_definition) return;
  if (zorv_link_relocatable(&link_info) && !command_line.force_common_definition) return;

  if (config.sort_common == sort_common_descending) {
    for (unsigned int power = 4; power != UINT_MAX; --power)
      traverse_with_power(&power);
  } else if (config.sort_common == sort_common_ascending) {
    for (unsigned int power = 0; power <= 4; ++power)
      traverse_with_power(&power);
    unsigned int every = UINT_MAX;
    traverse_with_power(&every);
  } else {
    traverse_with_power(nullptr);
  }
}

bool lang_one_common(zorv_link_hash_entry *entry, void *data) {
  if (entry->type != zorv_link_hash_common) return true;

  // Defining the symbol overwrites the common arm of the entry: keep what the
  // map needs first.
  zorv_size_type size = entry->u.c.size;
  unsigned int power = entry->u.c.p->alignment_power;
  asection *section = entry->u.c.p->section;

  if (data != nullptr) {
    unsigned int pass_power = *static_cast<unsigned int *>(data);
    if (config.sort_common == sort_common_descending && power < pass_power) return true;
    if (config.sort_common == sort_common_ascending && power > pass_power) return true;
  }

  zorv *output = link_info.output_zorv;
  if (!output->target->define_common_symbol(output, &link_info, entry))
    info_stderr("%F%P: could not define common symbol `%pT': %E\n", entry->root.string);

  if (config.map_file != nullptr) print_common_row(entry->root.string, size, section);
  return true;
}
