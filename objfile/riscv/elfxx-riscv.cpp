// The RISC-V relocation table, its lookups and the two special functions.
//
// Every record has rightshift 0, bitpos 0 and src_mask 0: RISC-V objects use
// RELA relocations, so the addend lives in the relocation and the field's old
// bits are never part of the value. dst_mask shows which bits an instruction
// format spreads the value over (an I-type immediate is 0xfff00000, an S-type
// 0xfe000f80, a U-type 0xfffff000, an auipc+jalr pair as one 64-bit field
// 0xfff00000fffff000). The final link does not apply relocations through these
// records: the back end's relocate hook encodes every field itself and reads
// the size, masks and pc-relative flag from here. The howto-driven path of
// the library (a throw-away link for debug sections, a relocatable link of a
// generic reader) does use the special functions.
#include "objfile/riscv/elfxx-riscv.h"

#include "utility/chartab.h"

namespace {

// Flag letters of a row.
enum row_flags : unsigned {
  // Each flag has a bit of its own, so a row can join several with |, as in pc | pcoff, and row()
  // tests them one by one.
  plain = 0,
  pc = 1,      // pc_relative
  // In the tables below pcoff comes only together with pc. The GOT, TLS and TLSDESC HI20 rows and
  // R_RISCV_32_PCREL carry pc alone, so the two flags can't be folded into one.
  pcoff = 2,   // pcrel_offset
  // Set on four rows: the two DTPREL types, TPREL_HI20 and TLSDESC_HI20.
  inplace = 4, // partial_inplace
};

constexpr complain_overflow dont = complain_overflow_dont;
constexpr complain_overflow bitfield = complain_overflow_bitfield;
// Used by the conditional branches, full and compressed, and by the thread-pointer-relative
// instruction rows. R_RISCV_JAL and the call rows have `dont` instead, so a reader of these
// records gets no overflow check for them from here.
constexpr complain_overflow sign = complain_overflow_signed;

// Rows that name no special function get the generic ELF one. Those that do name one are the ADD
// and SUB rows, whose result depends on the field's old contents, and the two ULEB128 rows, which
// leave the contents alone.
constexpr reloc_howto_type row(uint32_t type, const char *name, unsigned size, unsigned bitsize,
                               complain_overflow overflow, unsigned flags, zorv_vma dst_mask,
                               zorv_reloc_special_fn special = zorv_elf_generic_reloc) {
  // Designated initializers must come in the order in which reloc_howto_type declares its fields,
  // so a new field has to go in at the matching place here and in empty_row.
  return {
      .type = type,
      .size = size,
      .bitsize = bitsize,
      .rightshift = 0,
      .bitpos = 0,
      .complain_on_overflow = overflow,
      .negate = 0,
      .pc_relative = (flags & pc) != 0,
      .partial_inplace = (flags & inplace) != 0,
      .pcrel_offset = (flags & pcoff) != 0,
      .install_addend = 0,
      .src_mask = 0,
      .dst_mask = dst_mask,
      .special_function = special,
      .name = name,
  };
}

// A type number the format does not assign.
constexpr reloc_howto_type empty_row(uint32_t type) {
  // The null name is what marks the slot as unassigned: the name lookup skips it, and code that
  // prints a name must test for it. The type is still filled in, because the check below the
  // tables wants every slot of the main table to hold its own index.
  return {
      .type = type,
      .size = 1,
      .bitsize = 0,
      .rightshift = 0,
      .bitpos = 0,
      .complain_on_overflow = complain_overflow_dont,
      .negate = 0,
      .pc_relative = 0,
      .partial_inplace = 0,
      .pcrel_offset = 0,
      .install_addend = 0,
      .src_mask = 0,
      .dst_mask = 0,
      .special_function = nullptr,
      .name = nullptr,
  };
}

constexpr zorv_reloc_special_fn add_sub = riscv_elf_add_sub_reloc;
// The function leaves the section contents alone, but in a relocatable link it still moves the
// relocation's address.
constexpr zorv_reloc_special_fn ignore = riscv_elf_uleb128_reloc;
constexpr zorv_vma all64 = 0xffffffffffffffff;

} // namespace

// clang-format off
constexpr reloc_howto_type riscv_reloc_howtos[riscv_reloc_howto_count] = {
    //  type  name                         size bits overflow  flags           dst_mask
    row(0,  "R_RISCV_NONE",                0, 0,  dont,     plain,          0),
    row(1,  "R_RISCV_32",                  4, 32, dont,     plain,          0xffffffff),
    row(2,  "R_RISCV_64",                  8, 64, dont,     plain,          all64),
    row(3,  "R_RISCV_RELATIVE",            4, 32, dont,     plain,          0xffffffff),
    row(4,  "R_RISCV_COPY",                0, 0,  bitfield, plain,          0),
    row(5,  "R_RISCV_JUMP_SLOT",           8, 64, bitfield, plain,          0),
    row(6,  "R_RISCV_TLS_DTPMOD32",        4, 32, dont,     plain,          0xffffffff),
    row(7,  "R_RISCV_TLS_DTPMOD64",        8, 64, dont,     plain,          all64),
    row(8,  "R_RISCV_TLS_DTPREL32",        4, 32, dont,     inplace,        0xffffffff),
    row(9,  "R_RISCV_TLS_DTPREL64",        8, 64, dont,     inplace,        all64),
    row(10, "R_RISCV_TLS_TPREL32",         4, 32, dont,     plain,          0xffffffff),
    row(11, "R_RISCV_TLS_TPREL64",         8, 64, dont,     plain,          all64),
    row(12, "R_RISCV_TLSDESC",             0, 0,  dont,     plain,          all64),
    empty_row(13),
    empty_row(14),
    empty_row(15),
    row(16, "R_RISCV_BRANCH",              4, 32, sign,     pc | pcoff,     0xfe000f80),
    row(17, "R_RISCV_JAL",                 4, 32, dont,     pc | pcoff,     0xfffff000),
    row(18, "R_RISCV_CALL",                8, 64, dont,     pc | pcoff,     0xfff00000fffff000),
    row(19, "R_RISCV_CALL_PLT",            8, 64, dont,     pc | pcoff,     0xfff00000fffff000),
    row(20, "R_RISCV_GOT_HI20",            4, 32, dont,     pc,             0xfffff000),
    row(21, "R_RISCV_TLS_GOT_HI20",        4, 32, dont,     pc,             0xfffff000),
    row(22, "R_RISCV_TLS_GD_HI20",         4, 32, dont,     pc,             0xfffff000),
    row(23, "R_RISCV_PCREL_HI20",          4, 32, dont,     pc | pcoff,     0xfffff000),
    row(24, "R_RISCV_PCREL_LO12_I",        4, 32, dont,     plain,          0xfff00000),
    row(25, "R_RISCV_PCREL_LO12_S",        4, 32, dont,     plain,          0xfe000f80),
    row(26, "R_RISCV_HI20",                4, 32, dont,     plain,          0xfffff000),
    row(27, "R_RISCV_LO12_I",              4, 32, dont,     plain,          0xfff00000),
    row(28, "R_RISCV_LO12_S",              4, 32, dont,     plain,          0xfe000f80),
    row(29, "R_RISCV_TPREL_HI20",          4, 32, sign,     inplace,        0xfffff000),
    row(30, "R_RISCV_TPREL_LO12_I",        4, 32, sign,     plain,          0xfff00000),
    row(31, "R_RISCV_TPREL_LO12_S",        4, 32, sign,     plain,          0xfe000f80),
    row(32, "R_RISCV_TPREL_ADD",           0, 0,  dont,     plain,          0),
    row(33, "R_RISCV_ADD8",                1, 8,  dont,     plain,          0xff,               add_sub),
    row(34, "R_RISCV_ADD16",               2, 16, dont,     plain,          0xffff,             add_sub),
    row(35, "R_RISCV_ADD32",               4, 32, dont,     plain,          0xffffffff,         add_sub),
    row(36, "R_RISCV_ADD64",               8, 64, dont,     plain,          all64,              add_sub),
    row(37, "R_RISCV_SUB8",                1, 8,  dont,     plain,          0xff,               add_sub),
    row(38, "R_RISCV_SUB16",               2, 16, dont,     plain,          0xffff,             add_sub),
    row(39, "R_RISCV_SUB32",               4, 32, dont,     plain,          0xffffffff,         add_sub),
    row(40, "R_RISCV_SUB64",               8, 64, dont,     plain,          all64,              add_sub),
    empty_row(41),
    empty_row(42),
    row(43, "R_RISCV_ALIGN",               0, 0,  dont,     plain,          0),
    row(44, "R_RISCV_RVC_BRANCH",          2, 16, sign,     pc | pcoff,     0x1c7c),
    row(45, "R_RISCV_RVC_JUMP",            2, 16, dont,     pc | pcoff,     0x1ffc),
    empty_row(46),
    empty_row(47),
    empty_row(48),
    empty_row(49),
    empty_row(50),
    row(51, "R_RISCV_RELAX",               0, 0,  dont,     plain,          0),
    row(52, "R_RISCV_SUB6",                1, 8,  dont,     plain,          0x3f,               add_sub),
    row(53, "R_RISCV_SET6",                1, 8,  dont,     plain,          0x3f),
    row(54, "R_RISCV_SET8",                1, 8,  dont,     plain,          0xff),
    row(55, "R_RISCV_SET16",               2, 16, dont,     plain,          0xffff),
    row(56, "R_RISCV_SET32",               4, 32, dont,     plain,          0xffffffff),
    row(57, "R_RISCV_32_PCREL",            4, 32, dont,     pc,             0xffffffff),
    row(58, "R_RISCV_IRELATIVE",           4, 32, dont,     plain,          0xffffffff),
    empty_row(59),
    row(60, "R_RISCV_SET_ULEB128",         0, 0,  dont,     plain,          0,                  ignore),
    row(61, "R_RISCV_SUB_ULEB128",         0, 0,  dont,     plain,          0,                  ignore),
    row(62, "R_RISCV_TLSDESC_HI20",        4, 32, dont,     pc | inplace,   0xfffff000),
    row(63, "R_RISCV_TLSDESC_LOAD_LO12",   4, 32, dont,     plain,          0xfff00000),
    row(64, "R_RISCV_TLSDESC_ADD_LO12",    4, 32, dont,     plain,          0xfff00000),
    row(65, "R_RISCV_TLSDESC_CALL",        0, 0,  dont,     plain,          0xfff00000),
};

// Types above the public range, indexed by type minus riscv_reloc_howto_count, which is 66:
// R_RISCV_GPREL_I, type 68, sits at index 2. The name lookup and the code map do not reach this
// table, only the lookup by number does.
constexpr reloc_howto_type riscv_internal_reloc_howtos[riscv_internal_reloc_howto_count] = {
    // R_RISCV_DELETE is only ever looked at for its number.
    empty_row(0),
    row(67, "R_RISCV_RVC_LUI",             2, 16, dont,     plain,          0x107c),
    row(68, "R_RISCV_GPREL_I",             4, 32, dont,     plain,          0xfff00000),
    row(69, "R_RISCV_GPREL_S",             4, 32, dont,     plain,          0xfe000f80),
    row(70, "R_RISCV_TPREL_I",             4, 32, sign,     plain,          0xfff00000),
    row(71, "R_RISCV_TPREL_S",             4, 32, sign,     plain,          0xfe000f80),
};

// Searched from the top, and the first match wins. Several codes may share one type, as
// ZORV_RELOC_64 and ZORV_RELOC_CTOR do. The type is used as an index into riscv_reloc_howtos
// without a range check, so an internal type must not be entered here. Types such as R_RISCV_COPY,
// R_RISCV_RELATIVE and R_RISCV_IRELATIVE have no code and are found by number or name.
constexpr riscv_reloc_map_entry riscv_reloc_code_map[riscv_reloc_code_map_count] = {
    {ZORV_RELOC_NONE, R_RISCV_NONE},
    {ZORV_RELOC_32, R_RISCV_32},
    {ZORV_RELOC_64, R_RISCV_64},
    {ZORV_RELOC_RISCV_ADD8, R_RISCV_ADD8},
    {ZORV_RELOC_RISCV_ADD16, R_RISCV_ADD16},
    {ZORV_RELOC_RISCV_ADD32, R_RISCV_ADD32},
    {ZORV_RELOC_RISCV_ADD64, R_RISCV_ADD64},
    {ZORV_RELOC_RISCV_SUB8, R_RISCV_SUB8},
    {ZORV_RELOC_RISCV_SUB16, R_RISCV_SUB16},
    {ZORV_RELOC_RISCV_SUB32, R_RISCV_SUB32},
    {ZORV_RELOC_RISCV_SUB64, R_RISCV_SUB64},
    {ZORV_RELOC_CTOR, R_RISCV_64}, // constructor tables are 64-bit in both word sizes
    {ZORV_RELOC_12_PCREL, R_RISCV_BRANCH},
    {ZORV_RELOC_RISCV_HI20, R_RISCV_HI20},
    {ZORV_RELOC_RISCV_LO12_I, R_RISCV_LO12_I},
    {ZORV_RELOC_RISCV_LO12_S, R_RISCV_LO12_S},
    {ZORV_RELOC_RISCV_PCREL_LO12_I, R_RISCV_PCREL_LO12_I},
    {ZORV_RELOC_RISCV_PCREL_LO12_S, R_RISCV_PCREL_LO12_S},
    {ZORV_RELOC_RISCV_CALL, R_RISCV_CALL},
    {ZORV_RELOC_RISCV_CALL_PLT, R_RISCV_CALL_PLT},
    {ZORV_RELOC_RISCV_PCREL_HI20, R_RISCV_PCREL_HI20},
    {ZORV_RELOC_RISCV_JMP, R_RISCV_JAL},
    {ZORV_RELOC_RISCV_GOT_HI20, R_RISCV_GOT_HI20},
    {ZORV_RELOC_RISCV_TLS_DTPMOD32, R_RISCV_TLS_DTPMOD32},
    {ZORV_RELOC_RISCV_TLS_DTPREL32, R_RISCV_TLS_DTPREL32},
    {ZORV_RELOC_RISCV_TLS_DTPMOD64, R_RISCV_TLS_DTPMOD64},
    {ZORV_RELOC_RISCV_TLS_DTPREL64, R_RISCV_TLS_DTPREL64},
    {ZORV_RELOC_RISCV_TLS_TPREL32, R_RISCV_TLS_TPREL32},
    {ZORV_RELOC_RISCV_TLS_TPREL64, R_RISCV_TLS_TPREL64},
    {ZORV_RELOC_RISCV_TPREL_HI20, R_RISCV_TPREL_HI20},
    {ZORV_RELOC_RISCV_TPREL_ADD, R_RISCV_TPREL_ADD},
    {ZORV_RELOC_RISCV_TPREL_LO12_S, R_RISCV_TPREL_LO12_S},
    {ZORV_RELOC_RISCV_TPREL_LO12_I, R_RISCV_TPREL_LO12_I},
    {ZORV_RELOC_RISCV_TLS_GOT_HI20, R_RISCV_TLS_GOT_HI20},
    {ZORV_RELOC_RISCV_TLS_GD_HI20, R_RISCV_TLS_GD_HI20},
    {ZORV_RELOC_RISCV_TLSDESC_HI20, R_RISCV_TLSDESC_HI20},
    {ZORV_RELOC_RISCV_TLSDESC_LOAD_LO12, R_RISCV_TLSDESC_LOAD_LO12},
    {ZORV_RELOC_RISCV_TLSDESC_ADD_LO12, R_RISCV_TLSDESC_ADD_LO12},
    {ZORV_RELOC_RISCV_TLSDESC_CALL, R_RISCV_TLSDESC_CALL},
    {ZORV_RELOC_RISCV_ALIGN, R_RISCV_ALIGN},
    {ZORV_RELOC_RISCV_RVC_BRANCH, R_RISCV_RVC_BRANCH},
    {ZORV_RELOC_RISCV_RVC_JUMP, R_RISCV_RVC_JUMP},
    {ZORV_RELOC_RISCV_RELAX, R_RISCV_RELAX},
    {ZORV_RELOC_RISCV_SUB6, R_RISCV_SUB6},
    {ZORV_RELOC_RISCV_SET6, R_RISCV_SET6},
    {ZORV_RELOC_RISCV_SET8, R_RISCV_SET8},
    {ZORV_RELOC_RISCV_SET16, R_RISCV_SET16},
    {ZORV_RELOC_RISCV_SET32, R_RISCV_SET32},
    {ZORV_RELOC_RISCV_32_PCREL, R_RISCV_32_PCREL},
    {ZORV_RELOC_RISCV_SET_ULEB128, R_RISCV_SET_ULEB128},
    {ZORV_RELOC_RISCV_SUB_ULEB128, R_RISCV_SUB_ULEB128},
};
// clang-format on

// Each record sits at the index of its type, so a type indexes the table.
static_assert([] {
  // Leaving out a row in the middle shifts the ones after it, and leaving one out at the end
  // leaves a zeroed record of type 0. Both break this equality, so the mistake stops the build
  // instead of giving a relocation its neighbour's record.
  for (unsigned i = 0; i < riscv_reloc_howto_count; ++i)
    if (riscv_reloc_howtos[i].type != i) return false;
  // Starts at 1 because slot 0, kept for R_RISCV_DELETE, is empty_row(0): its type is 0 and not
  // 66.
  for (unsigned i = 1; i < riscv_internal_reloc_howto_count; ++i)
    if (riscv_internal_reloc_howtos[i].type != riscv_reloc_howto_count + i) return false;
  return true;
}());

namespace {

// Both strings must be non-null and end in a zero byte.
bool equal_ignoring_case(const char *a, const char *b) {
  for (; *a != 0 && *b != 0; ++a, ++b)
    if (char_tolower(*a) != char_tolower(*b)) return false;
  // The loop ends as soon as either string does, so equality also needs both to be at their end.
  // Comparing "R_RISCV_32" with "R_RISCV_32_PCREL" stops at a zero byte against '_' and gives
  // false; without this test a prefix would match.
  return *a == *b;
}

} // namespace

// ---------------------------------------------------------------------------
// Lookups

const reloc_howto_type *riscv_reloc_type_lookup(zorv *, zorv_reloc_code_real_type code) {
  for (const riscv_reloc_map_entry &entry : riscv_reloc_code_map)
    if (entry.code == code) return &riscv_reloc_howtos[entry.type];
  // A code outside the map is reported through the error value alone, with no message.
  zorv_set_error(zorv_error_bad_value);
  return nullptr;
}

// Covers the public types only; the name of an internal type such as R_RISCV_GPREL_I is not found.
// Case does not matter, so "r_riscv_call" finds R_RISCV_CALL.
const reloc_howto_type *riscv_reloc_name_lookup(zorv *, const char *name) {
  for (const reloc_howto_type &howto : riscv_reloc_howtos)
    if (howto.name != nullptr && equal_ignoring_case(howto.name, name)) return &howto;
  // Unlike the lookup by code, this one leaves the error value as it was, so a caller has only the
  // null to go by.
  return nullptr;
}

// The result points into one of the two constant tables and is shared by all callers. An
// unassigned number inside the public range, such as 13, gives its empty record and not null, so a
// non-null result may still have a null name.
const reloc_howto_type *riscv_elf_type_to_howto(zorv *zfile, unsigned int r_type) {
  if (r_type < riscv_reloc_howto_count) return &riscv_reloc_howtos[r_type];
  // Type 70 gives index 70 - 66 = 4, the R_RISCV_TPREL_I row. riscv_reloc_type_max has to stay
  // below the sum of the two table counts, or the index would run past the internal table.
  if (r_type <= riscv_reloc_type_max)
    return &riscv_internal_reloc_howtos[r_type - riscv_reloc_howto_count];
  _zorv_error_handler("%pB: unsupported relocation type %#x", zfile, r_type);
  zorv_set_error(zorv_error_bad_value);
  return nullptr;
}

// Back-end hook, set as rela_to_howto, that fills in the howto of a relocation read from a file.
bool riscv_elf_info_to_howto(zorv *zfile, arelent *reloc, Elf_Internal_Rela *rela) {
  // ELF64 keeps the type in the low 32 bits of r_info, ELF32 in the low 8.
  uint64_t mask = get_elf_backend_data(zfile)->s->arch_size == 64 ? 0xffffffff : 0xff;
  // An ELF64 r_info of 0x500000013 is symbol 5 with type 0x13, R_RISCV_CALL_PLT; in ELF32 the same
  // pair is 0x513. The wide mask on the ELF32 value would leave the symbol bits in and yield the
  // unsupported type 0x513.
  reloc->howto = riscv_elf_type_to_howto(zfile, unsigned(rela->r_info & mask));
  // On failure the howto is left null, and the lookup has already given the message and set the
  // error.
  return reloc->howto != nullptr;
}

// ---------------------------------------------------------------------------
// Special functions

zorv_reloc_status_type riscv_elf_add_sub_reloc(zorv *zfile, arelent *reloc, asymbol *symbol,
                                               void *data, asection *input_section,
                                               zorv *output_file, char **) {
  // Adds the symbol's address to the field or subtracts it, using the section contents as the
  // running total. An ADD and a SUB at one address thus leave a difference: from a zeroed field,
  // ADD32 of 0x1010 and SUB32 of 0x1000 leave 0x10, in either order, since the arithmetic wraps.
  const reloc_howto_type *howto = reloc->howto;

  // A non-null output file means a relocatable link, where the field's bytes are not touched.
  // Relocations against section symbols are handed back to the caller with zorv_reloc_continue and
  // their address unchanged. The partial_inplace half of the test is false for the rows that use
  // this function, as they are all plain.
  if (output_file != nullptr) {
    // A relocatable link keeps the relocation; only its place moves.
    if ((symbol->flags & SYM_SECTION) != 0 || (howto->partial_inplace && reloc->addend != 0))
      return zorv_reloc_continue;
    // The address counts from the start of the input section and must now count from the start of
    // the output section: 0x8 in a section placed at 0x100 becomes 0x108.
    reloc->address += input_section->output_offset;
    return zorv_reloc_ok;
  }

  const asection *symsec = symbol->section;
  // The final address plus addend. A symbol at 0x10 in a section placed 0x200 into an output
  // section at 0x10000, with addend 4, gives 0x10214. A section without an output section
  // contributes no base address.
  zorv_vma value = symbol->value + symsec->output_offset + reloc->addend;
  if (symsec->output_section != nullptr) value += symsec->output_section->vma;

  zorv_size_type octets;
  // Both checks must come before the field pointer is formed: the first catches an address whose
  // octet offset wraps, the second a field that does not fit in the section. The order matters
  // too, because after an overflow `octets` holds a wrapped value that could look in range.
  if (__builtin_mul_overflow(reloc->address,
                             zorv_size_type(zorv_octets_per_byte(zfile, input_section)), &octets) ||
      !zorv_reloc_offset_in_range(howto, zfile, input_section, octets))
    return zorv_reloc_outofrange;

  zorv_byte *field = static_cast<zorv_byte *>(data) + octets;
  zorv_vma old;
  // The width comes from bitsize, and the rows that use this function have 8, 16, 32 or 64 there.
  // R_RISCV_SUB6 is listed with 8, so its whole byte is read and the upper two bits are at hand to
  // be put back.
  switch (howto->bitsize) {
  case 8:
    old = field[0];
    break;
  case 16:
    old = zorv_get_16(zfile, field);
    break;
  case 32:
    old = zorv_get_32(zfile, field);
    break;
  case 64:
    old = zorv_get_64(zfile, field);
    break;
  default:
    ZORV_FAIL();
  }

  switch (howto->type) {
  case R_RISCV_ADD8:
  case R_RISCV_ADD16:
  case R_RISCV_ADD32:
  case R_RISCV_ADD64:
    value = old + value;
    break;
  case R_RISCV_SUB8:
  case R_RISCV_SUB16:
  case R_RISCV_SUB32:
  case R_RISCV_SUB64:
    value = old - value;
    break;
  // With an old byte of 0xc5 and a value of 7, the kept part is 0xc0 and the field is (5 - 7) &
  // 0x3f = 0x3e, so the byte becomes 0xfe. The second mask stops the borrow from reaching the
  // upper two bits.
  case R_RISCV_SUB6:
    // Only the low six bits are the field; the top two belong to the byte.
    value = (old & ~howto->dst_mask) | (((old & howto->dst_mask) - value) & howto->dst_mask);
    break;
  default:
    break;
  }

  // Must use the same widths as the read above. Bits beyond the field are dropped without a
  // complaint: ADD8 of 0x20 to 0xf0 makes 0x110 and stores 0x10. The wrap is needed, since one
  // half of an ADD and SUB pair may overflow where the finished difference fits.
  switch (howto->bitsize) {
  case 8:
    field[0] = zorv_byte(value);
    break;
  case 16:
    zorv_put_16(zfile, value, field);
    break;
  case 32:
    zorv_put_32(zfile, value, field);
    break;
  case 64:
    zorv_put_64(zfile, value, field);
    break;
  default:
    ZORV_FAIL();
  }
  return zorv_reloc_ok;
}

// A ULEB128 number holds seven bits a byte, so its length varies and the howto, with size 0,
// describes no field to patch. The function therefore reports success and leaves the bytes as they
// are.
zorv_reloc_status_type riscv_elf_uleb128_reloc(zorv *, arelent *reloc, asymbol *, void *,
                                               asection *input_section, zorv *output_file,
                                               char **) {
  // Only a relocatable link keeps the relocation, so only there does its address need to follow
  // the section.
  if (output_file != nullptr) reloc->address += input_section->output_offset;
  return zorv_reloc_ok;
}
