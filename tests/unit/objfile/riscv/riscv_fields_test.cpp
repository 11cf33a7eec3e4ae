// Storing values into RISC-V relocation fields: every instruction format
// against what the assembler encodes for the same immediate, the ranges and
// their overflow results, the c.lui and ULEB128 special forms, data fields
// in both byte orders, and fields that do not lie inside the section.
#include "objfile/riscv/riscv-fields.h"

#include "objfile/core/zorv.h"
#include "objfile/riscv/elfxx-riscv.h"
#include "tests/unit/objfile/elf/elf_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace elf_fixture;

// Owns one descriptor for the life of a test: the constructor opens it as an object file of the
// given target and the destructor closes it. Copying is deleted because two owners would close the
// same descriptor twice.
struct scratch_file {
  zorv *zfile;
  explicit scratch_file(const zorv_target *target) : zfile(_zorv_new_descriptor()) {
    zfile->target = target;
    zfile->format = zorv_object;
    // The expected ULEB128 messages quote this name, so changing it here means changing those
    // strings too.
    zorv_set_filename(zfile, "input.o");
  }
  ~scratch_file() { zorv_close_all_done(zfile); }
  scratch_file(const scratch_file &) = delete;
  scratch_file &operator=(const scratch_file &) = delete;
};

// One input section holding `bytes`, placed at output address `base`.
struct field_section {
  // Declared first, so it is destroyed last: the descriptor that input.owner points to outlives
  // both sections and the data buffer.
  scratch_file file;
  asection output{};
  asection input{};
  // apply() patches this buffer in place, and the tests read the result from it after the call.
  std::vector<zorv_byte> data;

  field_section(const zorv_target *target, std::vector<zorv_byte> bytes, zorv_vma base)
      : file(target), data(std::move(bytes)) {
    // The base is split so that vma plus output_offset gives it back: 0x10100 becomes vma 0x10100
    // and offset 0, while 0x10123 would become 0x10100 and 0x23.
    output.vma = base & ~zorv_vma(0xff);
    output.name = ".text";
    input.name = ".text";
    // Taken from the member, because the parameter has already been moved from. Range checks
    // depend on this size, so it has to match the buffer.
    input.size = data.size();
    // Points into this same object, so a field_section must stay where it was built. The deleted
    // copy operations of scratch_file keep it from being copied or moved.
    input.output_section = &output;
    input.output_offset = base & 0xff;
    input.owner = file.zfile;
  }

  // Applies relocation `type` (symbol `sym`) at `offset` with a value given
  // relative to the place for pc-relative types.
  template <unsigned N>
  zorv_reloc_status_type apply(unsigned type, zorv_vma offset, zorv_vma value, int64_t addend,
                               unsigned long sym = 0) {
    // Numbers past the table keep the record of type 0, as a caller that
    // checked nothing would pass it.
    const reloc_howto_type *howto = type <= riscv_reloc_type_max
                                        ? riscv_elf_type_to_howto(file.zfile, type)
                                        : &riscv_reloc_howtos[R_RISCV_NONE];
    // Turns a distance into the absolute target address. With base 0x10100 and offset 0, a value
    // of 4094 is passed as 0x110fe and -8 as 0x100f8; the unsigned addition wraps, which is what
    // makes negative distances work.
    if (howto->pc_relative) value += output.vma + input.output_offset + offset;
    // The type travels twice, in the howto and in r_info. For type 72 the two differ on purpose:
    // the howto is the record of type 0 while r_info still says 72.
    Elf_Internal_Rela rel{offset, riscv_elf_r_info<N>(sym, type), addend};
    return perform_relocation<N>(howto, &rel, value, &input, file.zfile, data.data());
  }
};

// Lowest byte first whatever the host or target order, so 0x00b50063 becomes 63 00 b5 00. The
// tables also use it for instructions in big-endian files, whose words stay little-endian.
std::vector<zorv_byte> le32(uint32_t v) {
  return {zorv_byte(v), zorv_byte(v >> 8), zorv_byte(v >> 16), zorv_byte(v >> 24)};
}
std::vector<zorv_byte> le16(uint16_t v) {
  return {zorv_byte(v), zorv_byte(v >> 8)};
}
// Takes the first list by value and appends to that copy, so the arguments of the caller are
// unchanged. Joining an auipc and a jalr word gives the eight bytes of a call, with the jalr at
// offset 4.
std::vector<zorv_byte> cat(std::vector<zorv_byte> a, const std::vector<zorv_byte> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// Against the assembler

// The instruction words llvm-mc encodes for `text`, in order.
std::vector<uint32_t> assemble(const temp_dir &dir, const std::string &text, bool compressed) {
  std::string src = dir.write("f.s", text + "\n");
  // Compression is switched off for the 4-byte forms because the assembler may otherwise choose a
  // 2-byte encoding for a plain instruction, and the bytes would no longer line up with the field
  // under test. Standard error is merged in so that a failure prints the assembler's own message.
  command_result r = run(std::string("llvm-mc-19 --triple=riscv64 -show-encoding ") +
                         (compressed ? "-mattr=+c " : "-mattr=-c ") + src + " 2>&1");
  // An ASSERT cannot be used in a function that returns a value. After a failure the list may come
  // back empty or short, and the callers check its size before using it.
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<uint32_t> words;
  // Captures the text between the brackets of one encoding note, and the second pattern then picks
  // out the hex bytes. Two instructions in the source produce two notes and so two words.
  std::regex encoding(R"(encoding: \[([^\]]*)\])");
  std::regex byte(R"(0x([0-9a-f]{2}))");
  for (std::sregex_iterator it(r.output.begin(), r.output.end(), encoding), end; it != end; ++it) {
    std::string bytes = (*it)[1];
    uint32_t word = 0;
    int shift = 0;
    // The bytes are listed in memory order, so each one lands eight bits higher than the one
    // before: 0x63,0x00,0xb5,0x00 gives 0x00b50063. The default-constructed end iterator serves
    // both loops.
    for (std::sregex_iterator b(bytes.begin(), bytes.end(), byte); b != end; ++b, shift += 8)
      word |= uint32_t(std::stoul((*b)[1], nullptr, 16)) << shift;
    words.push_back(word);
  }
  return words;
}

// For each form, relocates the zero-immediate encoding and compares all its bytes with what the
// assembler produces for the written immediate. That checks the scattered immediate bits and also
// that opcode and register bits survive.
TEST(RiscvFields, EveryFormAgreesWithTheAssembler) {
  // The next test uses fixed instruction words, so ranges and special forms are still covered
  // where the assembler is absent.
  if (!have_tool("llvm-mc-19")) GTEST_SKIP() << "llvm-mc-19 not installed";
  temp_dir dir;
  struct encoding_row {
    zorv_vma value;   // relative to the place for pc-relative types
    std::string text; // the same instruction(s) written with the immediate
  };
  struct form_case {
    const char *form;
    // Types that fill the same instruction format, so every row has to give identical bytes for
    // all of them.
    std::vector<unsigned> types;
    // The c.lui form starts from 1 instead, because a zero immediate is reserved in that encoding.
    // Its -0x20000 row then also proves that the old immediate bit is cleared.
    std::string base; // the instruction(s) with a zero immediate
    bool compressed;
    // The low 12 bits are sign-extended when the instruction runs, so the high part is rounded by
    // 0x800 first. For 0x12345878 the low part is 0x878, that is -0x788, and the high part is
    // (0x12345878 + 0x800) >> 12 = 0x12346. For -1 the sum is 0x7ff, so the high part is 0; for
    // -0x801 it is -1, so the high part is 0xfffff.
    std::vector<encoding_row> rows;
  } cases[] = {
      {"B",
       {R_RISCV_BRANCH},
       "beq a0, a1, 0",
       false,
       {{zorv_vma(-4096), "beq a0, a1, -4096"},
        {zorv_vma(-2), "beq a0, a1, -2"},
        {2, "beq a0, a1, 2"},
        {0x7fe, "beq a0, a1, 0x7fe"},
        {0x800, "beq a0, a1, 0x800"},
        {0x554, "beq a0, a1, 0x554"},
        {4094, "beq a0, a1, 4094"}}},
      {"J",
       {R_RISCV_JAL},
       "jal ra, 0",
       false,
       {{zorv_vma(-1048576), "jal ra, -1048576"},
        {1048574, "jal ra, 1048574"},
        {0x800, "jal ra, 0x800"},
        {0x1000, "jal ra, 0x1000"},
        {0xaaaaa, "jal ra, 0xaaaaa"},
        {zorv_vma(-2), "jal ra, -2"}}},
      {"CB",
       {R_RISCV_RVC_BRANCH},
       "c.beqz a0, 0",
       true,
       {{zorv_vma(-256), "c.beqz a0, -256"},
        {254, "c.beqz a0, 254"},
        {0x2a, "c.beqz a0, 0x2a"},
        {zorv_vma(-0x56), "c.beqz a0, -0x56"},
        {0x80, "c.beqz a0, 0x80"}}},
      {"CJ",
       {R_RISCV_RVC_JUMP},
       "c.j 0",
       true,
       {{zorv_vma(-2048), "c.j -2048"},
        {2046, "c.j 2046"},
        {0x2aa, "c.j 0x2aa"},
        {zorv_vma(-0x556), "c.j -0x556"},
        {0x400, "c.j 0x400"}}},
      {"I",
       {R_RISCV_LO12_I, R_RISCV_PCREL_LO12_I, R_RISCV_TPREL_LO12_I, R_RISCV_TLSDESC_LOAD_LO12,
        R_RISCV_TLSDESC_ADD_LO12, R_RISCV_GPREL_I, R_RISCV_TPREL_I},
       "addi a0, a1, 0",
       false,
       {{0x7ff, "addi a0, a1, 2047"},
        {0x800, "addi a0, a1, -2048"},
        {0x12345678, "addi a0, a1, 0x678"},
        {0x12345878, "addi a0, a1, -0x788"},
        {zorv_vma(-1), "addi a0, a1, -1"}}},
      {"S",
       {R_RISCV_LO12_S, R_RISCV_PCREL_LO12_S, R_RISCV_TPREL_LO12_S, R_RISCV_GPREL_S,
        R_RISCV_TPREL_S},
       "sw a0, 0(a1)",
       false,
       {{0x7ff, "sw a0, 2047(a1)"},
        {0x800, "sw a0, -2048(a1)"},
        {0x12345678, "sw a0, 0x678(a1)"},
        {0x1f, "sw a0, 31(a1)"},
        {0x7e0, "sw a0, 0x7e0(a1)"}}},
      {"U",
       {R_RISCV_HI20, R_RISCV_PCREL_HI20, R_RISCV_GOT_HI20, R_RISCV_TLS_GOT_HI20,
        R_RISCV_TLS_GD_HI20, R_RISCV_TPREL_HI20, R_RISCV_TLSDESC_HI20},
       "lui a0, 0",
       false,
       {{0x12345678, "lui a0, 0x12345"},
        {0x12345878, "lui a0, 0x12346"},
        {0x7ffff7ff, "lui a0, 0x7ffff"},
        {zorv_vma(-1), "lui a0, 0"},
        {zorv_vma(-0x801), "lui a0, 0xfffff"}}},
      {"auipc+jalr",
       {R_RISCV_CALL, R_RISCV_CALL_PLT},
       "auipc ra, 0\njalr ra, 0(ra)",
       false,
       {{0x12345678, "auipc ra, 0x12345\njalr ra, 0x678(ra)"},
        {0x12345878, "auipc ra, 0x12346\njalr ra, -0x788(ra)"},
        {zorv_vma(-0x800), "auipc ra, 0\njalr ra, -2048(ra)"},
        {zorv_vma(-0x801), "auipc ra, 0xfffff\njalr ra, 0x7ff(ra)"}}},
      {"CI (c.lui)",
       {R_RISCV_RVC_LUI},
       "c.lui a0, 1",
       true,
       {{0x1f7ff, "c.lui a0, 0x1f"},
        {0x1000, "c.lui a0, 1"},
        {zorv_vma(-0x1000), "c.lui a0, 0xfffff"},
        {zorv_vma(-0x20000), "c.lui a0, 0xfffe0"},
        {0x7ff, "c.li a0, 0"}}},
  };

  for (const form_case &c : cases) {
    SCOPED_TRACE(c.form);
    std::vector<uint32_t> base = assemble(dir, c.base, c.compressed);
    // Without a base encoding there are no bytes to relocate, so the test stops here.
    ASSERT_FALSE(base.empty());
    std::vector<zorv_byte> base_bytes;
    for (uint32_t w : base)
      base_bytes = cat(base_bytes, c.compressed ? le16(uint16_t(w)) : le32(w));
    for (const encoding_row &row : c.rows) {
      SCOPED_TRACE(row.text);
      std::vector<uint32_t> expected = assemble(dir, row.text, c.compressed);
      // Stops when the row failed to assemble or gave a different number of instructions, since
      // the byte comparison would then say nothing about the field.
      ASSERT_EQ(expected.size(), base.size());
      std::vector<zorv_byte> want;
      for (uint32_t w : expected)
        want = cat(want, c.compressed ? le16(uint16_t(w)) : le32(w));
      for (unsigned type : c.types) {
        // Only the template argument changes between the two runs; the target stays the 64-bit
        // little-endian one. Rows must therefore be in range for both word sizes, which is why the
        // largest U value is 0x7ffff7ff.
        for (unsigned arch : {64u, 32u}) {
          // A fresh section for each run keeps one type's result from becoming the next one's
          // input. With base and offset 0 the place is 0, so pc-relative and absolute types can
          // share the same row values.
          field_section s(&riscv_elf64_vec, base_bytes, 0);
          zorv_reloc_status_type status =
              arch == 64 ? s.apply<64>(type, 0, row.value, 0) : s.apply<32>(type, 0, row.value, 0);
          EXPECT_EQ(status, zorv_reloc_ok) << type << " rv" << arch;
          EXPECT_EQ(s.data, want) << type << " rv" << arch;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Edge cases, both word sizes and byte orders

TEST(RiscvFields, RangesSpecialFormsAndDataFields) {
  // The B format has no room for bit 0 of the distance, so 3 is rejected although it is near. For
  // 4094 (0xffe) bits 10:5 go to the top as 0x7e000000, bits 4:1 become 0xf00 and bit 11 becomes
  // 0x80, which gives 0x7eb50fe3.
  const uint32_t beq = 0x00b50063;   // beq a0, a1, 0
  const uint32_t jal = 0x000000ef;   // jal ra, 0
  const uint16_t c_beqz = 0xc101;    // c.beqz a0, 0
  const uint16_t c_j = 0xa001;       // c.j 0
  // Rounding decides the limit: 0x7ffff800 + 0x800 is 0x80000000, which is not a sign-extended
  // 32-bit value and overflows in RV64. In RV32 the address space wraps there, so the same input
  // stores 0x80000.
  const uint32_t lui = 0x00000537;   // lui a0, 0
  const uint32_t auipc = 0x00000097; // auipc ra, 0
  // The jalr half receives the low 12 bits of a call. For 0x12345878 the auipc adds 0x12346000 and
  // the jalr adds -0x788, which together give the target again.
  const uint32_t jalr = 0x000080e7;  // jalr ra, 0(ra)
  // The rounded high part must lie between -0x20 and 0x1f. 0x1f7ff gives 0x1f and fits, while
  // 0x1f800 gives 0x20 and overflows; -0x20000 gives -0x20 and fits, while -0x20801 gives -0x21
  // and overflows. 0x7ff rounds to 0, which c.lui cannot encode, so the word turns into c.li.
  const uint16_t c_lui = 0x6505;     // c.lui a0, 1
  const uint32_t sw = 0x00a5a023;    // sw a0, 0(a1)
  const auto *le64 = &riscv_elf64_vec;
  const auto *be64 = &riscv_elf64_be_vec;
  // Named differently from the others because a local called le32 would hide the function le32
  // that the table below calls.
  const auto *le32v = &riscv_elf32_vec;
  const auto *be32 = &riscv_elf32_be_vec;
  using bytes = std::vector<zorv_byte>;

  // The rows are positional, so new members belong at the end with a default, as sym has.
  struct edge_case {
    const char *what;
    // Selects the template argument and so the r_info layout; it is separate from the target,
    // which supplies the byte order.
    unsigned arch;
    const zorv_target *target;
    unsigned type;
    // The whole field has to fit: a 4-byte field at offset 2 of a 4-byte section is rejected. The
    // wrapping row uses 0xfffffffffffffffe, where adding 4 gives 2, so a check that merely
    // compared offset plus size with the section size would accept it.
    zorv_vma offset;
    zorv_vma value; // relative to the place for pc-relative types
    // Counts toward the range, so 4090 with addend 8 is 4098 and overflows a branch. SUB types
    // subtract it: for sub6, 0xc2 - 4 is 0xbe, its low six bits are 0x3e, and the kept upper bits
    // 0xc0 make 0xfe. SUB_ULEB128 leaves it out, so 5 with addend 100 still stores 5.
    int64_t addend;
    // Data fields are replaced, not accumulated: the add64 row starts from all 0xff bytes and ends
    // with exactly value plus addend. For ULEB128 the continuation bits found here fix the length,
    // so 300 written over three bytes becomes ac 82 00 with a padding byte.
    bytes before;
    zorv_reloc_status_type status;
    // The dangerous ULEB128 row does have an entry here, because the bytes are rewritten despite
    // the failure: 0x200000 needs 22 bits, three bytes hold 21, and the low 21 bits, all zero, are
    // stored as 80 80 00. The deletion marker is the reverse case, status ok with nothing written.
    bytes after; // empty: unchanged
    // Sits directly above the type in r_info: from bit 8 up in RV32 and from bit 32 up in RV64.
    // The two rows that set it show that symbol bits do not leak into the type.
    unsigned long sym = 0;
  } cases[] = {
      // B, J, CB, CJ: even, and within reach.
      {"branch 4094", 64, le64, R_RISCV_BRANCH, 0, 4094, 0, le32(beq), zorv_reloc_ok,
       le32(0x7eb50fe3)},
      {"branch 4096", 64, le64, R_RISCV_BRANCH, 0, 4096, 0, le32(beq), zorv_reloc_overflow, {}},
      {"branch odd", 32, le32v, R_RISCV_BRANCH, 0, 3, 0, le32(beq), zorv_reloc_overflow, {}},
      {"branch -4096", 64, le64, R_RISCV_BRANCH, 0, zorv_vma(-4096), 0, le32(beq), zorv_reloc_ok,
       le32(0x80b50063)},
      {"branch -4098",
       32,
       le32v,
       R_RISCV_BRANCH,
       0,
       zorv_vma(-4098),
       0,
       le32(beq),
       zorv_reloc_overflow,
       {}},
      {"branch by addend",
       64,
       le64,
       R_RISCV_BRANCH,
       0,
       4090,
       8,
       le32(beq),
       zorv_reloc_overflow,
       {}},
      {"jal 1048574", 64, le64, R_RISCV_JAL, 0, 1048574, 0, le32(jal), zorv_reloc_ok,
       le32(0x7ffff0ef)},
      {"jal 1048576", 64, le64, R_RISCV_JAL, 0, 1048576, 0, le32(jal), zorv_reloc_overflow, {}},
      {"jal odd", 32, le32v, R_RISCV_JAL, 0, 7, 0, le32(jal), zorv_reloc_overflow, {}},
      {"c.beqz 254", 64, le64, R_RISCV_RVC_BRANCH, 0, 254, 0, le16(c_beqz), zorv_reloc_ok,
       le16(0xcd7d)},
      {"c.beqz 256",
       64,
       le64,
       R_RISCV_RVC_BRANCH,
       0,
       256,
       0,
       le16(c_beqz),
       zorv_reloc_overflow,
       {}},
      {"c.beqz -258",
       32,
       le32v,
       R_RISCV_RVC_BRANCH,
       0,
       zorv_vma(-258),
       0,
       le16(c_beqz),
       zorv_reloc_overflow,
       {}},
      {"c.j 2046", 32, le32v, R_RISCV_RVC_JUMP, 0, 2046, 0, le16(c_j), zorv_reloc_ok, le16(0xaffd)},
      {"c.j 2048", 32, le32v, R_RISCV_RVC_JUMP, 0, 2048, 0, le16(c_j), zorv_reloc_overflow, {}},
      {"c.j odd", 64, le64, R_RISCV_RVC_JUMP, 0, 1, 0, le16(c_j), zorv_reloc_overflow, {}},
      // U: RV64 needs the high part to be a sign-extended 32-bit value.
      {"hi20 0x7ffff7ff rv64", 64, le64, R_RISCV_HI20, 0, 0x7ffff7ff, 0, le32(lui), zorv_reloc_ok,
       le32(0x7ffff537)},
      {"hi20 0x7ffff800 rv64",
       64,
       le64,
       R_RISCV_HI20,
       0,
       0x7ffff800,
       0,
       le32(lui),
       zorv_reloc_overflow,
       {}},
      {"hi20 0x7ffff800 rv32", 32, le32v, R_RISCV_HI20, 0, 0x7ffff800, 0, le32(lui), zorv_reloc_ok,
       le32(0x80000537)},
      {"hi20 high negative rv64", 64, le64, R_RISCV_HI20, 0, 0xffffffff80000000, 0, le32(lui),
       zorv_reloc_ok, le32(0x80000537)},
      {"pcrel_hi20 beyond 2 GiB rv64",
       64,
       le64,
       R_RISCV_PCREL_HI20,
       0,
       0x100000000,
       0,
       le32(lui),
       zorv_reloc_overflow,
       {}},
      {"call 0x12345678", 64, le64, R_RISCV_CALL, 0, 0x12345678, 0, cat(le32(auipc), le32(jalr)),
       zorv_reloc_ok, cat(le32(0x12345097), le32(0x678080e7))},
      {"call_plt 0x12345878", 32, le32v, R_RISCV_CALL_PLT, 0, 0x12345878, 0,
       cat(le32(auipc), le32(jalr)), zorv_reloc_ok, cat(le32(0x12346097), le32(0x878080e7))},
      {"call beyond 2 GiB rv64",
       64,
       le64,
       R_RISCV_CALL,
       0,
       0x80000000,
       0,
       cat(le32(auipc), le32(jalr)),
       zorv_reloc_overflow,
       {}},
      // c.lui: 0 becomes c.li; the immediate must be 6 significant bits.
      {"c.lui of 0 is c.li", 64, le64, R_RISCV_RVC_LUI, 0, 0x7ff, 0, le16(c_lui), zorv_reloc_ok,
       le16(0x4501)},
      {"c.lui 0x1f7ff", 64, le64, R_RISCV_RVC_LUI, 0, 0x1f7ff, 0, le16(c_lui), zorv_reloc_ok,
       le16(0x657d)},
      {"c.lui 0x1f800",
       64,
       le64,
       R_RISCV_RVC_LUI,
       0,
       0x1f800,
       0,
       le16(c_lui),
       zorv_reloc_overflow,
       {}},
      {"c.lui -0x20000", 32, le32v, R_RISCV_RVC_LUI, 0, zorv_vma(-0x20000), 0, le16(c_lui),
       zorv_reloc_ok, le16(0x7501)},
      {"c.lui -0x20001",
       32,
       le32v,
       R_RISCV_RVC_LUI,
       0,
       zorv_vma(-0x20801),
       0,
       le16(c_lui),
       zorv_reloc_overflow,
       {}},
      {"c.lui on a big-endian file", 64, be64, R_RISCV_RVC_LUI, 0, 0x1f7ff, 0, le16(c_lui),
       zorv_reloc_ok, le16(0x657d)},
      // ULEB128: exactly the length that is there.
      {"uleb128 5",
       64,
       le64,
       R_RISCV_SUB_ULEB128,
       0,
       5,
       0,
       {0x80, 0x80, 0x00},
       zorv_reloc_ok,
       {0x85, 0x80, 0x00}},
      {"uleb128 300",
       64,
       le64,
       R_RISCV_SUB_ULEB128,
       0,
       300,
       0,
       {0x80, 0x80, 0x00},
       zorv_reloc_ok,
       {0xac, 0x82, 0x00}},
      {"uleb128 fills all three",
       32,
       le32v,
       R_RISCV_SUB_ULEB128,
       0,
       0x1fffff,
       0,
       {0x80, 0x80, 0x00},
       zorv_reloc_ok,
       {0xff, 0xff, 0x7f}},
      {"uleb128 too long",
       64,
       le64,
       R_RISCV_SUB_ULEB128,
       0,
       0x200000,
       0,
       {0x85, 0x81, 0x01},
       zorv_reloc_dangerous,
       {0x80, 0x80, 0x00}},
      {"uleb128 addend ignored",
       64,
       le64,
       R_RISCV_SUB_ULEB128,
       0,
       5,
       100,
       {0x80, 0x80, 0x00},
       zorv_reloc_ok,
       {0x85, 0x80, 0x00}},
      {"uleb128 inside",
       32,
       be32,
       R_RISCV_SUB_ULEB128,
       1,
       1,
       0,
       {0xff, 0x80, 0x00, 0xee},
       zorv_reloc_ok,
       {0xff, 0x81, 0x00, 0xee}},
      {"uleb128 one byte",
       64,
       le64,
       R_RISCV_SUB_ULEB128,
       0,
       0x7f,
       0,
       {0x00},
       zorv_reloc_ok,
       {0x7f}},
      {"uleb128 cut by the section end",
       64,
       le64,
       R_RISCV_SUB_ULEB128,
       0,
       1,
       0,
       {0x80, 0x80},
       zorv_reloc_outofrange,
       {}},
      {"uleb128 past the end",
       64,
       le64,
       R_RISCV_SUB_ULEB128,
       2,
       1,
       0,
       {0x80, 0x00},
       zorv_reloc_outofrange,
       {}},
      // Data: the addend is added, SUB subtracts it, in the file's byte order.
      {"add32 80 + 4",
       64,
       le64,
       R_RISCV_ADD32,
       0,
       80,
       4,
       {0, 0, 0, 0},
       zorv_reloc_ok,
       {84, 0, 0, 0}},
      {"sub32 80 - 4",
       64,
       le64,
       R_RISCV_SUB32,
       0,
       80,
       4,
       {0, 0, 0, 0},
       zorv_reloc_ok,
       {76, 0, 0, 0}},
      {"sub6 keeps bits 7:6", 32, le32v, R_RISCV_SUB6, 0, 0xc2, 4, {0xff}, zorv_reloc_ok, {0xfe}},
      {"set6 keeps bits 7:6", 64, le64, R_RISCV_SET6, 0, 0x12, 0, {0xff}, zorv_reloc_ok, {0xd2}},
      {"set8", 64, be64, R_RISCV_SET8, 0, 0x1234, 1, {0}, zorv_reloc_ok, {0x35}},
      {"set16 big-endian",
       32,
       be32,
       R_RISCV_SET16,
       0,
       0x1234,
       0,
       {0, 0},
       zorv_reloc_ok,
       {0x12, 0x34}},
      {"sub16 big-endian",
       64,
       be64,
       R_RISCV_SUB16,
       0,
       zorv_vma(-0x10),
       0x10,
       {0, 0},
       zorv_reloc_ok,
       {0xff, 0xe0}},
      {"32 big-endian",
       32,
       be32,
       R_RISCV_32,
       0,
       0x11223344,
       0,
       {0, 0, 0, 0},
       zorv_reloc_ok,
       {0x11, 0x22, 0x33, 0x44}},
      {"32 little-endian",
       32,
       le32v,
       R_RISCV_32,
       0,
       0x11223344,
       0,
       {0, 0, 0, 0},
       zorv_reloc_ok,
       {0x44, 0x33, 0x22, 0x11}},
      {"64 big-endian",
       64,
       be64,
       R_RISCV_64,
       0,
       0x0102030405060708,
       0,
       bytes(8, 0),
       zorv_reloc_ok,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"add64 little-endian",
       64,
       le64,
       R_RISCV_ADD64,
       0,
       0x0102030405060708,
       0x10,
       bytes(8, 0xff),
       zorv_reloc_ok,
       {0x18, 7, 6, 5, 4, 3, 2, 1}},
      {"dtprel32",
       32,
       be32,
       R_RISCV_TLS_DTPREL32,
       0,
       0x800,
       0,
       bytes(4, 0),
       zorv_reloc_ok,
       {0, 0, 8, 0}},
      {"32_pcrel is relative to the place",
       64,
       be64,
       R_RISCV_32_PCREL,
       0,
       zorv_vma(-8),
       0,
       bytes(4, 0),
       zorv_reloc_ok,
       {0xff, 0xff, 0xff, 0xf8}},
      {"branch on a big-endian file", 32, be32, R_RISCV_BRANCH, 0, 4094, 0, le32(beq),
       zorv_reloc_ok, le32(0x7eb50fe3)},
      {"lo12_s on a big-endian file", 64, be64, R_RISCV_LO12_S, 0, 0x7ff, 0, le32(sw),
       zorv_reloc_ok, le32(0x7ea5afa3)},
      // Types without a field, and the deletion marker.
      {"none", 64, le64, R_RISCV_NONE, 0, 1, 0, bytes(4, 0x5a), zorv_reloc_notsupported, {}},
      {"relative",
       64,
       le64,
       R_RISCV_RELATIVE,
       0,
       1,
       0,
       bytes(4, 0x5a),
       zorv_reloc_notsupported,
       {}},
      {"tls_tprel64",
       64,
       le64,
       R_RISCV_TLS_TPREL64,
       0,
       1,
       0,
       bytes(8, 0x5a),
       zorv_reloc_notsupported,
       {}},
      {"tprel_add",
       32,
       le32v,
       R_RISCV_TPREL_ADD,
       0,
       1,
       0,
       bytes(4, 0x5a),
       zorv_reloc_notsupported,
       {}},
      {"align", 32, le32v, R_RISCV_ALIGN, 0, 1, 0, bytes(4, 0x5a), zorv_reloc_notsupported, {}},
      {"set_uleb128",
       64,
       le64,
       R_RISCV_SET_ULEB128,
       0,
       1,
       0,
       {0x80, 0x00},
       zorv_reloc_notsupported,
       {}},
      {"tlsdesc_call",
       64,
       le64,
       R_RISCV_TLSDESC_CALL,
       0,
       1,
       0,
       bytes(4, 0x5a),
       zorv_reloc_notsupported,
       {}},
      {"unassigned 13", 64, le64, 13, 0, 1, 0, bytes(4, 0x5a), zorv_reloc_notsupported, {}},
      {"above 71", 64, le64, 72, 0, 1, 0, bytes(4, 0x5a), zorv_reloc_notsupported, {}},
      {"delete", 64, le64, R_RISCV_DELETE, 0, 1, 4, bytes(4, 0x5a), zorv_reloc_ok, {}},
      // The type comes from r_info again: the low 8 bits in RV32.
      {"rv32 type beside a symbol",
       32,
       le32v,
       R_RISCV_SET8,
       0,
       0x42,
       0,
       {0},
       zorv_reloc_ok,
       {0x42},
       0x12},
      {"rv64 type beside a symbol",
       64,
       le64,
       R_RISCV_SET8,
       0,
       0x42,
       0,
       {0},
       zorv_reloc_ok,
       {0x42},
       0xffffff},
      // Fields that do not lie inside the section are not touched.
      {"hi20 across the end",
       64,
       le64,
       R_RISCV_HI20,
       2,
       0x1000,
       0,
       le32(lui),
       zorv_reloc_outofrange,
       {}},
      {"call without its jalr",
       64,
       le64,
       R_RISCV_CALL,
       0,
       0x10,
       0,
       le32(auipc),
       zorv_reloc_outofrange,
       {}},
      {"64 across the end", 32, le32v, R_RISCV_64, 4, 1, 0, bytes(8, 0), zorv_reloc_outofrange, {}},
      {"c.lui past the end",
       64,
       le64,
       R_RISCV_RVC_LUI,
       2,
       0x7ff,
       0,
       le16(c_lui),
       zorv_reloc_outofrange,
       {}},
      {"offset that wraps",
       64,
       le64,
       R_RISCV_32,
       ~zorv_vma(0) - 1,
       1,
       0,
       bytes(4, 0),
       zorv_reloc_outofrange,
       {}},
      {"out of range before overflow",
       64,
       le64,
       R_RISCV_BRANCH,
       4,
       4096,
       0,
       le32(beq),
       zorv_reloc_outofrange,
       {}},
  };

  for (const edge_case &c : cases) {
    SCOPED_TRACE(c.what);
    // Created anew for each row, before the relocation runs, so the count below covers this row
    // alone.
    message_capture messages;
    // A nonzero base makes the place matter: a pc-relative type that forgot to subtract it would
    // store a wrong value or overflow.
    field_section s(c.target, c.before, 0x10100);
    // The word size is a template argument and must be known at compile time, so the value from
    // the table has to choose between two instantiations.
    zorv_reloc_status_type status = c.arch == 64
                                        ? s.apply<64>(c.type, c.offset, c.value, c.addend, c.sym)
                                        : s.apply<32>(c.type, c.offset, c.value, c.addend, c.sym);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(s.data, c.after.empty() ? c.before : c.after);
    // The text below is fixed to offset 0x0, the place of the table's one dangerous row; a further
    // such row at another offset would need its own message.
    if (c.status == zorv_reloc_dangerous) {
      ASSERT_EQ(messages.messages().size(), 1u);
      EXPECT_EQ(messages.messages()[0], "final size of uleb128 value at offset 0x0 in .text from "
                                        "input.o exceeds available space");
    } else {
      // Overflow, out-of-range and unsupported results are reported through the status alone,
      // without a message.
      EXPECT_TRUE(messages.messages().empty());
    }
  }
}

// The ULEB128 message names the field's offset, section and file.
TEST(RiscvFields, Uleb128MessageNamesThePlace) {
  message_capture messages;
  field_section s(&riscv_elf32_vec, {0x11, 0x22, 0x80, 0x00}, 0);
  // The output section keeps the name .text, so the message can match only if it is built from the
  // input section.
  s.input.name = ".debug_loclists";
  // Two ULEB128 bytes hold 14 bits, at most 0x3fff, so 0x4000 is the smallest value that does not
  // fit.
  EXPECT_EQ(s.apply<32>(R_RISCV_SUB_ULEB128, 2, 0x4000, 0), zorv_reloc_dangerous);
  ASSERT_EQ(messages.messages().size(), 1u);
  EXPECT_EQ(messages.messages()[0], "final size of uleb128 value at offset 0x2 in "
                                    ".debug_loclists from input.o exceeds available space");
  // The low 14 bits of 0x4000 are zero, so the field reads 80 00 in its old length, and the two
  // bytes before it stay as they were.
  EXPECT_EQ(s.data, (std::vector<zorv_byte>{0x11, 0x22, 0x80, 0x00}));
}

// Neither width nor a partly used field is enough on its own to make an instruction: the plain 32
// and 64 types are wide but are data, and SET6 and SUB6 leave two bits alone but are data too.
// Types without an ordinary field, such as NONE and SUB_ULEB128, also answer false.
TEST(RiscvFields, InstructionFieldsAreTheWideMaskedOnes) {
  struct kind_case {
    unsigned type;
    bool instruction;
  } cases[] = {
      {R_RISCV_32, false},     {R_RISCV_64, false},          {R_RISCV_SET6, false},
      {R_RISCV_SUB6, false},   {R_RISCV_ADD16, false},       {R_RISCV_32_PCREL, false},
      {R_RISCV_BRANCH, true},  {R_RISCV_CALL, true},         {R_RISCV_RVC_BRANCH, true},
      {R_RISCV_RVC_LUI, true}, {R_RISCV_HI20, true},         {R_RISCV_GPREL_S, true},
      {R_RISCV_NONE, false},   {R_RISCV_SUB_ULEB128, false}, {R_RISCV_TLS_DTPREL64, false},
  };
  scratch_file f(&riscv_elf64_vec);
  for (const kind_case &c : cases)
    EXPECT_EQ(riscv_is_instruction_field(riscv_elf_type_to_howto(f.zfile, c.type)), c.instruction)
        << c.type;
}

// Data is read and written in the file's byte order, instruction words always
// little-endian, whatever the file's order.
TEST(RiscvFields, ReadAndWriteFollowTheFileByteOrder) {
  // All eight bytes differ, so a value reveals both the width and the order used: 0x0201 is a
  // little-endian 16-bit read and 0x0102 a big-endian one.
  const zorv_byte bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  struct order_case {
    const zorv_target *target;
    unsigned type;
    uint64_t value;
  } cases[] = {
      {&riscv_elf64_vec, R_RISCV_ADD8, 0x01},
      {&riscv_elf64_vec, R_RISCV_ADD16, 0x0201},
      {&riscv_elf64_vec, R_RISCV_32, 0x04030201},
      {&riscv_elf64_vec, R_RISCV_64, 0x0807060504030201},
      {&riscv_elf64_be_vec, R_RISCV_ADD8, 0x01},
      {&riscv_elf64_be_vec, R_RISCV_ADD16, 0x0102},
      {&riscv_elf64_be_vec, R_RISCV_32, 0x01020304},
      {&riscv_elf64_be_vec, R_RISCV_64, 0x0102030405060708},
      {&riscv_elf32_be_vec, R_RISCV_ADD32, 0x01020304},
      {&riscv_elf64_vec, R_RISCV_RVC_BRANCH, 0x0201},
      {&riscv_elf64_be_vec, R_RISCV_RVC_BRANCH, 0x0201},
      {&riscv_elf64_be_vec, R_RISCV_BRANCH, 0x04030201},
      {&riscv_elf32_be_vec, R_RISCV_HI20, 0x04030201},
  };
  for (const order_case &c : cases) {
    // The byte order comes from the target of the descriptor, so each row needs its own.
    scratch_file f(c.target);
    const reloc_howto_type *howto = riscv_elf_type_to_howto(f.zfile, c.type);
    // The record is dereferenced below for its bit size, so a missing one has to end the test
    // here.
    ASSERT_NE(howto, nullptr) << c.type;
    EXPECT_EQ(riscv_read_field(f.zfile, howto, bytes), c.value) << c.type;
    // riscv_read_data gets a bit width and no howto, so it cannot tell an instruction word from
    // data. Instruction rows are left out because their expected values do not follow the file's
    // order.
    if (!riscv_is_instruction_field(howto))
      EXPECT_EQ(riscv_read_data(f.zfile, howto->bitsize, bytes), c.value) << c.type;
    zorv_byte written[8] = {};
    // Writes the value from the table, not the one just read, so a mistake in reading cannot
    // cancel out the same mistake in writing.
    riscv_write_field(f.zfile, howto, written, c.value);
    // Compares the width of the field only, for example 2 bytes for a 16-bit type; the rest of the
    // buffer is not examined.
    EXPECT_EQ(std::memcmp(written, bytes, howto->bitsize / 8), 0) << c.type;
  }
}

} // namespace
