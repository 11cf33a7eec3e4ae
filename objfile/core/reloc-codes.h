// The generic relocation codes.
//
// Every format names the kinds of relocation it knows by these codes and maps
// them to its own howto records (reloc_type_lookup); the codes are what one
// format's relocation means to another, e.g. when the linker makes a
// constructor table or a relocation statement of a script names a kind.
//
// The codes form one numbering of 2533 values with a name for each. This
// program uses only the generic data relocations and the RISC-V ones below;
// the values in between belong to kinds of other architectures, which the
// name table lists as "ZORV_RELOC_CODE_<n>". Value 0 is no relocation kind at
// all and the last value marks the end of the numbering.
#pragma once

#include <cstdint>

// The codes this program uses, with their fixed values.
#define ZORV_RELOC_NAMED_CODES(X)                                                                  \
  X(64, 1)                                                                                         \
  X(32, 2)                                                                                         \
  X(26, 3)                                                                                         \
  X(24, 4)                                                                                         \
  X(16, 5)                                                                                         \
  X(14, 6)                                                                                         \
  X(8, 7)                                                                                          \
  X(64_PCREL, 8)                                                                                   \
  X(32_PCREL, 9)                                                                                   \
  X(24_PCREL, 10)                                                                                  \
  X(16_PCREL, 11)                                                                                  \
  X(12_PCREL, 12)                                                                                  \
  X(8_PCREL, 13)                                                                                   \
  X(RVA, 63)                                                                                       \
  X(NONE, 72)                                                                                      \
  X(CTOR, 610)                                                                                     \
  X(RISCV_HI20, 1330)                                                                              \
  X(RISCV_PCREL_HI20, 1331)                                                                        \
  X(RISCV_PCREL_LO12_I, 1332)                                                                      \
  X(RISCV_PCREL_LO12_S, 1333)                                                                      \
  X(RISCV_LO12_I, 1334)                                                                            \
  X(RISCV_LO12_S, 1335)                                                                            \
  X(RISCV_GPREL12_I, 1336)                                                                         \
  X(RISCV_GPREL12_S, 1337)                                                                         \
  X(RISCV_TPREL_HI20, 1338)                                                                        \
  X(RISCV_TPREL_LO12_I, 1339)                                                                      \
  X(RISCV_TPREL_LO12_S, 1340)                                                                      \
  X(RISCV_TPREL_ADD, 1341)                                                                         \
  X(RISCV_CALL, 1342)                                                                              \
  X(RISCV_CALL_PLT, 1343)                                                                          \
  X(RISCV_ADD8, 1344)                                                                              \
  X(RISCV_ADD16, 1345)                                                                             \
  X(RISCV_ADD32, 1346)                                                                             \
  X(RISCV_ADD64, 1347)                                                                             \
  X(RISCV_SUB8, 1348)                                                                              \
  X(RISCV_SUB16, 1349)                                                                             \
  X(RISCV_SUB32, 1350)                                                                             \
  X(RISCV_SUB64, 1351)                                                                             \
  X(RISCV_GOT_HI20, 1352)                                                                          \
  X(RISCV_TLS_GOT_HI20, 1353)                                                                      \
  X(RISCV_TLS_GD_HI20, 1354)                                                                       \
  X(RISCV_JMP, 1355)                                                                               \
  X(RISCV_TLS_DTPMOD32, 1356)                                                                      \
  X(RISCV_TLS_DTPREL32, 1357)                                                                      \
  X(RISCV_TLS_DTPMOD64, 1358)                                                                      \
  X(RISCV_TLS_DTPREL64, 1359)                                                                      \
  X(RISCV_TLS_TPREL32, 1360)                                                                       \
  X(RISCV_TLS_TPREL64, 1361)                                                                       \
  X(RISCV_TLSDESC_HI20, 1362)                                                                      \
  X(RISCV_TLSDESC_LOAD_LO12, 1363)                                                                 \
  X(RISCV_TLSDESC_ADD_LO12, 1364)                                                                  \
  X(RISCV_TLSDESC_CALL, 1365)                                                                      \
  X(RISCV_ALIGN, 1366)                                                                             \
  X(RISCV_RVC_BRANCH, 1367)                                                                        \
  X(RISCV_RVC_JUMP, 1368)                                                                          \
  X(RISCV_RELAX, 1369)                                                                             \
  X(RISCV_CFA, 1370)                                                                               \
  X(RISCV_SUB6, 1371)                                                                              \
  X(RISCV_SET6, 1372)                                                                              \
  X(RISCV_SET8, 1373)                                                                              \
  X(RISCV_SET16, 1374)                                                                             \
  X(RISCV_SET32, 1375)                                                                             \
  X(RISCV_32_PCREL, 1376)                                                                          \
  X(RISCV_SET_ULEB128, 1377)                                                                       \
  X(RISCV_SUB_ULEB128, 1378)

// Holds the numbering as a sparse enum: enumerators exist for the two ends and for the listed
// codes, while values in the gaps, such as 14 to 62 or 1379 to 2531, have no enumerator. The fixed
// underlying type makes every int32_t value representable, so converting an in-between number such
// as 100 to this type is well defined and keeps its value. A switch over the type therefore needs
// a default path for unnamed values. The enum is unscoped, so codes convert implicitly to integers
// and can serve as table indexes.
enum zorv_reloc_code_real : int32_t {
  // Zero lies outside the named codes, which start at 1, so a zero-filled or value-initialized
  // object holds this value and not a real kind. It is distinct from ZORV_RELOC_NONE, which is 72:
  // a test for one does not catch the other, and clearing a field to zero does not set it to NONE.
  ZORV_RELOC_UNINITIALIZED = 0,
// Turns one list entry into one enumerator with an explicit value: X(RVA, 63) becomes
// "ZORV_RELOC_RVA = 63,". The pasting is also what makes entries such as 64 or 8_PCREL usable,
// since neither is an identifier by itself but ZORV_RELOC_64 and ZORV_RELOC_8_PCREL are. An
// operand of ## is not macro-expanded first, so a macro that happens to be called NONE or RELAX
// would not alter the name. The trailing comma separates each entry from the next, and the last
// one from the end marker.
#define ZORV_RELOC_ENUMERATOR(name, value) ZORV_RELOC_##name = value,
  // Passes the macro above as X, so the whole list expands here, and the #undef may follow only
  // after this use. Because each entry carries its own value, the order of the list has no effect
  // on the numbers, and adding or removing an entry does not renumber the others. C++ accepts two
  // enumerators with the same value, so a new code must be checked by hand against those already
  // listed, and it must stay below 2532 to remain inside the numbering.
  ZORV_RELOC_NAMED_CODES(ZORV_RELOC_ENUMERATOR)
#undef ZORV_RELOC_ENUMERATOR
      ZORV_RELOC_UNUSED = 2532,
};

// The number of codes, ZORV_RELOC_UNUSED included.
inline constexpr int32_t zorv_reloc_code_count = ZORV_RELOC_UNUSED + 1;

// Stops the build if either end of the RISC-V block moves. The list fills that block without gaps,
// 1378 - 1330 + 1 = 49 codes, so an offset from ZORV_RELOC_RISCV_HI20 runs from 0 to 48. Only the
// two end values are compared here; an edit to an entry between them still compiles, so those
// numbers have to be kept consecutive in the list itself.
static_assert(ZORV_RELOC_RISCV_HI20 == 1330 && ZORV_RELOC_RISCV_SUB_ULEB128 == 1378);
