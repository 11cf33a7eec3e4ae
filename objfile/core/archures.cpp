// Architecture records: which processor family and machine a file is for.
//
// A record gives the family (`arch`) and machine (`mach`) numbers, the sizes
// of words, addresses and bytes, and three functions: whether two machines
// can be linked together (and which record the result takes), whether a text
// such as "riscv:rv64" names the record, and how to fill a gap in a section.
// The records of a family form a chain whose first record is the family's
// default machine; the architecture list holds the first record of every
// family compiled in. A descriptor carries the "unknown" record, which is in
// no list, until its format sets the architecture.
//
// RISC-V is the only family: "riscv" (the default, 64-bit), "riscv:rv64" and
// "riscv:rv32", defined by the RISC-V back end with its own compatibility
// and scan functions and the default fill.
#include "objfile/core/zorv.h"

#include "utility/chartab.h"

#include <cstring>

namespace {

// Case-insensitive comparisons of the scan; locale-independent.
bool equal_ignoring_case(const char *a, const char *b) {
  for (; *a != 0 && *b != 0; ++a, ++b)
    if (char_tolower(*a) != char_tolower(*b)) return false;
  return *a == *b;
}

bool starts_ignoring_case(const char *text, const char *prefix, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    if (text[i] == 0 || char_tolower(text[i]) != char_tolower(prefix[i])) return false;
  }
  return true;
}

// The first record of the list with the architecture and either the machine
// or, for machine 0, the family's default record.
const zorv_arch_info *find_arch(zorv_architecture arch, unsigned long machine) {
  for (const zorv_arch_info *const *family = _zorv_archures_list; *family != nullptr; ++family)
    for (const zorv_arch_info *ap = *family; ap != nullptr; ap = ap->next)
      if (ap->arch == arch && (ap->mach == machine || (machine == 0 && ap->the_default))) return ap;
  return nullptr;
}

// Processor numbers of other families that a name may end in ("m68k:68020"
// written as "m68k68020"); retained only for the scan's sake.
struct processor_number {
  unsigned long number;
  uint32_t arch;
  unsigned long mach;
};
constexpr processor_number processor_numbers[] = {
    {68000, 2, 1},  {68010, 2, 3},  {68020, 2, 4},   {68030, 2, 5},   {68040, 2, 6},
    {68060, 2, 7},  {68332, 2, 8},  {5200, 2, 10},   {5206, 2, 12},   {5307, 2, 12},
    {5282, 2, 16},  {5407, 2, 18},  {3000, 7, 3000}, {4000, 7, 4000}, {6000, 17, 6000},
    {7410, 28, 45}, {7708, 28, 48}, {7729, 28, 61},  {7750, 28, 64},
};

} // namespace

// ---------------------------------------------------------------------------
// The records

constinit const zorv_arch_info _zorv_default_arch_struct = {
    .bits_per_word = 32,
    .bits_per_address = 32,
    .bits_per_byte = 8,
    .arch = zorv_arch_unknown,
    .mach = 0,
    .arch_name = "unknown",
    .printable_name = "unknown",
    .section_align_power = 2,
    .the_default = true,
    .compatible = zorv_default_compatible,
    .scan = zorv_default_scan_arch,
    .fill = zorv_default_arch_fill,
    .next = nullptr,
    .max_reloc_offset_into_insn = 0,
};

// The RISC-V records, with their own compatibility and scan operations, are
// the RISC-V back end's (objfile/riscv/riscv-arch.cpp).
const zorv_arch_info *const _zorv_archures_list[] = {&_zorv_riscv_arch, nullptr};

// ---------------------------------------------------------------------------
// Per descriptor

void zorv_set_arch_info(zorv *zfile, const zorv_arch_info *arg) {
  zfile->arch_info = arg;
}

bool zorv_default_set_arch_mach(zorv *zfile, zorv_architecture arch, unsigned long mach) {
  zfile->arch_info = find_arch(arch, mach);
  if (zfile->arch_info != nullptr) return true;
  zfile->arch_info = &_zorv_default_arch_struct;
  zorv_set_error(zorv_error_bad_value);
  return false;
}

const zorv_arch_info *zorv_get_arch_info(const zorv *zfile) {
  return zfile->arch_info;
}

zorv_architecture zorv_get_arch(const zorv *zfile) {
  return zfile->arch_info->arch;
}

unsigned long zorv_get_mach(const zorv *zfile) {
  return zfile->arch_info->mach;
}

unsigned int zorv_arch_bits_per_address(const zorv *zfile) {
  return zfile->arch_info->bits_per_address;
}

unsigned int zorv_arch_bits_per_byte(const zorv *zfile) {
  return zfile->arch_info->bits_per_byte;
}

const char *zorv_printable_arch_name(const zorv *zfile) {
  return zfile->arch_info->printable_name;
}

unsigned int zorv_octets_per_byte(const zorv *zfile, const asection *sec) {
  if (sec != nullptr && zfile->target->flavour == zorv_target_elf_flavour &&
      (sec->flags & SEC_ELF_OCTETS) != 0)
    return 1;
  return zorv_arch_mach_octets_per_byte(zorv_get_arch(zfile), zorv_get_mach(zfile));
}

const zorv_arch_info *zorv_arch_get_compatible(const zorv *zfile, const zorv *bfile,
                                               bool accept_unknowns) {
  const zorv *unknown = nullptr;
  const zorv *known = nullptr;
  if (zfile->arch_info->arch == zorv_arch_unknown) {
    unknown = zfile;
    known = bfile;
  } else if (bfile->arch_info->arch == zorv_arch_unknown) {
    unknown = bfile;
    known = zfile;
  }
  if (unknown != nullptr) {
    // A file a compiler plugin claimed, and raw binary, take whatever
    // architecture the other side has.
    if (accept_unknowns || unknown->plugin_state == 1 || unknown->plugin_state == 2 ||
        std::strcmp(unknown->target->name, "binary") == 0)
      return known->arch_info;
    return nullptr;
  }
  return zfile->arch_info->compatible(zfile->arch_info, bfile->arch_info);
}

// ---------------------------------------------------------------------------
// By architecture and machine

const zorv_arch_info *zorv_lookup_arch(zorv_architecture arch, unsigned long machine) {
  return find_arch(arch, machine);
}

unsigned int zorv_arch_mach_octets_per_byte(zorv_architecture arch, unsigned long machine) {
  const zorv_arch_info *ap = find_arch(arch, machine);
  return ap != nullptr ? ap->bits_per_byte / 8 : 1;
}

const char *zorv_printable_arch_mach(zorv_architecture arch, unsigned long machine) {
  const zorv_arch_info *ap = find_arch(arch, machine);
  return ap != nullptr ? ap->printable_name : "UNKNOWN!";
}

const zorv_arch_info *zorv_find_arch_by_name(const char *string) {
  for (const zorv_arch_info *const *family = _zorv_archures_list; *family != nullptr; ++family)
    for (const zorv_arch_info *ap = *family; ap != nullptr; ap = ap->next)
      if (ap->scan(ap, string)) return ap;
  return nullptr;
}

const char **zorv_arch_list() {
  size_t count = 0;
  for (const zorv_arch_info *const *family = _zorv_archures_list; *family != nullptr; ++family)
    for (const zorv_arch_info *ap = *family; ap != nullptr; ap = ap->next)
      ++count;
  auto names = static_cast<const char **>(zorv_malloc((count + 1) * sizeof(const char *)));
  if (names == nullptr) return nullptr;
  size_t i = 0;
  for (const zorv_arch_info *const *family = _zorv_archures_list; *family != nullptr; ++family)
    for (const zorv_arch_info *ap = *family; ap != nullptr; ap = ap->next)
      names[i++] = ap->printable_name;
  names[i] = nullptr;
  return names;
}

// ---------------------------------------------------------------------------
// Default operations of records

const zorv_arch_info *zorv_default_compatible(const zorv_arch_info *a, const zorv_arch_info *b) {
  if (a->arch != b->arch || a->bits_per_word != b->bits_per_word) return nullptr;
  return a->mach < b->mach ? b : a;
}

bool zorv_default_scan_arch(const zorv_arch_info *info, const char *string) {
  // The family name alone names the family's default machine.
  if (equal_ignoring_case(string, info->arch_name) && info->the_default) return true;
  if (equal_ignoring_case(string, info->printable_name)) return true;

  const char *printable_colon = std::strchr(info->printable_name, ':');
  size_t arch_len = std::strlen(info->arch_name);
  if (printable_colon == nullptr) {
    // ARCH [":"] PRINTABLE
    if (starts_ignoring_case(string, info->arch_name, arch_len)) {
      const char *rest = string + arch_len;
      if (*rest == ':') ++rest;
      if (equal_ignoring_case(rest, info->printable_name)) return true;
    }
  } else {
    // FAMILY MACHINE: the printable name without its colon.
    size_t family_len = static_cast<size_t>(printable_colon - info->printable_name);
    if (starts_ignoring_case(string, info->printable_name, family_len) &&
        equal_ignoring_case(string + family_len, printable_colon + 1))
      return true;
  }

  // The family name (as far as the text agrees with it), an optional ':' and
  // a processor number.
  const char *src = string;
  const char *tst = info->arch_name;
  while (*src != 0 && *tst != 0 && *src == *tst) {
    ++src;
    ++tst;
  }
  if (*src == ':') ++src;
  if (*src == 0) return info->the_default;

  unsigned long number = 0;
  bool any_digit = false;
  for (; *src >= '0' && *src <= '9'; ++src) {
    any_digit = true;
    // Saturate: no processor number is anywhere near this large.
    if (number < 100000000) number = number * 10 + static_cast<unsigned long>(*src - '0');
  }
  if (!any_digit) return false;
  for (const processor_number &p : processor_numbers)
    if (p.number == number) return info->arch == p.arch && info->mach == p.mach;
  return false;
}

void *zorv_default_arch_fill(zorv_size_type count, bool, bool) {
  return zorv_zmalloc(count);
}

const zorv_arch_info *zorv_arch_invalid_operation(const zorv *) {
  zorv_set_error(zorv_error_invalid_operation);
  return nullptr;
}
