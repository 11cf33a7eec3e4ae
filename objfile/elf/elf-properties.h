// Program property notes.
//
// A relocatable object may say what the code in it needs or provides in a
// ".note.gnu.property" section: one "GNU" note of type NT_GNU_PROPERTY_TYPE_0
// whose descriptor is a list of properties sorted by type (the stack size it
// wants, that it makes no copy relocations against protected data, that its
// memory may be sealed, and 32-bit feature masks). A feature that every
// input must have is combined by AND, one that any input may ask for by OR.
// The link merges the lists of all inputs into one note of the output, and
// the output gets a PT_GNU_PROPERTY segment for it.
#pragma once

#include "objfile/elf/elf.h"

#include <cstdint>

inline constexpr uint32_t NT_GNU_PROPERTY_TYPE_0 = 5;

inline constexpr uint32_t GNU_PROPERTY_STACK_SIZE = 1;
inline constexpr uint32_t GNU_PROPERTY_NO_COPY_ON_PROTECTED = 2;
inline constexpr uint32_t GNU_PROPERTY_MEMORY_SEAL = 3;
inline constexpr uint32_t GNU_PROPERTY_UINT32_AND_LO = 0xb0000000;
inline constexpr uint32_t GNU_PROPERTY_UINT32_AND_HI = 0xb0007fff;
inline constexpr uint32_t GNU_PROPERTY_UINT32_OR_LO = 0xb0008000;
inline constexpr uint32_t GNU_PROPERTY_UINT32_OR_HI = 0xb000ffff;
inline constexpr uint32_t GNU_PROPERTY_1_NEEDED = GNU_PROPERTY_UINT32_OR_LO;
inline constexpr uint32_t GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS = 1u << 0;
inline constexpr uint32_t GNU_PROPERTY_LOPROC = 0xc0000000;
inline constexpr uint32_t GNU_PROPERTY_HIPROC = 0xdfffffff;
inline constexpr uint32_t GNU_PROPERTY_LOUSER = 0xe0000000;

// One property. Every type handled here has a number for its value.
struct elf_property {
  uint32_t pr_type;
  uint32_t pr_datasz; // bytes of data in the note
  uint64_t number;
  elf_property_kind pr_kind; // property_unknown until given a value
};

// A file's properties, at most one per type, in ascending type order; the
// nodes live in the file's arena.
struct elf_property_list {
  elf_property_list *next;
  elf_property property;
};

// The file's property of `type`, made (zeroed, in type order) when missing;
// an existing one's pr_datasz grows to `datasz`.
elf_property *_zorv_elf_get_property(zorv *zfile, unsigned int type, unsigned int datasz);
// Reads one NT_GNU_PROPERTY_TYPE_0 note into the file's list; false (with a
// warning) for a corrupt note.
bool _zorv_elf_parse_gnu_properties(zorv *zfile, Elf_Internal_Note *note);
// Merges the properties of the link's inputs into one note held by one of
// them; that input, or NULL when the output gets no note.
zorv *_zorv_elf_link_prepare_gnu_properties(zorv_link_info *info);
// Writes `list` as one note of `size` bytes into `buf`, entries padded to
// `align` (8 for ELFCLASS64, 4 for ELFCLASS32), in `zfile`'s header byte
// order. With `info`, records where the GNU_PROPERTY_1_NEEDED word lies.
void elf_write_gnu_properties(zorv_link_info *info, zorv *zfile, zorv_byte *buf,
                              elf_property_list *list, unsigned int size, unsigned int align);
// The size of the input's note written for the class of `out`.
zorv_size_type _zorv_elf_converted_property_size(zorv *in, zorv *out);
// Rewrites the input's note for the class of `out` into *buf (replaced when
// too small), setting *size.
bool _zorv_elf_convert_property_contents(zorv *in, asection *in_section, zorv *out, zorv_byte **buf,
                                         zorv_size_type *size);
