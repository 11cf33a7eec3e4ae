// Relocating RISC-V input sections in a final link: objects assembled by
// llvm-mc-19 at test time, laid out by hand at fixed addresses, relocated
// through the back end's hook and read back field by field. GOT, TLS and
// dynamic-relocation sections are made by hand with the offsets sizing
// would have given them.
#include "objfile/riscv/riscv-fields.h"

#include "objfile/core/libzorv.h"
#include "objfile/core/opncls.h"
#include "objfile/elflink/elflink-relocs.h"
#include "objfile/riscv/elfnn-riscv-link.h"
#include "objfile/riscv/elfxx-riscv.h"
#include "tests/unit/objfile/elf/elf_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <deque>
#include <functional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace elf_fixture;
using bytes = std::vector<zorv_byte>;

// ---------------------------------------------------------------------------
// What the callbacks were told, one line each

std::vector<std::string> &calls() {
  // One log serves the whole test program. The reloc_link constructor clears it, so a test that
  // builds several fixtures in a loop sees only what was reported since the latest one was made.
  // The callbacks are plain function pointers without a context argument of their own, hence the
  // shared log.
  static std::vector<std::string> log;
  return log;
}

// Lowercase digits without padding, so zero is "0x0". The expected report strings in the tests are
// written in exactly this form.
std::string hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
  return buf;
}

// The front end's directives as far as the back end uses them: %X marks
// the link failed (nothing printed), %P is the program name.
std::string render(const char *fmt, va_list ap) {
  // Each directive takes its argument from `ap` in the order of the format, so a directive must
  // consume exactly what its caller passed. %X, %P and %% take nothing. A directive not known here
  // is written out as "<%c>" without taking an argument, which makes it show up in a compared
  // string.
  std::string out;
  for (const char *p = fmt; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    switch (*p) {
    case 'X':
      break;
    case 'P':
      out += "qk";
      break;
    case 's':
      out += va_arg(ap, const char *);
      break;
    case 'p':
      // The letter after %p tells which pointer was passed: B means a zorv, printed by its file
      // name, and the other letters are read as a section, printed by its name.
      ++p;
      if (*p == 'B')
        out += va_arg(ap, zorv *)->filename;
      else
        out += va_arg(ap, asection *)->name;
      break;
    case '%':
      out += '%';
      break;
    default:
      out += std::string("<%") + *p + ">";
      break;
    }
  }
  return out;
}

// Also installed as info_printf, so informational output would appear in the log with the "error:
// " prefix and make a test that expects an empty log fail.
void error_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  calls().push_back("error: " + render(fmt, ap));
  va_end(ap);
}
void map_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  calls().push_back("map: " + render(fmt, ap));
  va_end(ap);
}
void reloc_overflow(zorv_link_info *, zorv_link_hash_entry *, const char *name,
                    const char *reloc_name, zorv_vma addend, zorv *, asection *, zorv_vma address) {
  calls().push_back("overflow: " + std::string(name) + " " + reloc_name + " " + hex(addend) + " " +
                    hex(address));
}
// The address is appended after the message. A report whose message ends in a word such as
// "addend" therefore has the field's offset behind it, not the value of that addend.
void reloc_dangerous(zorv_link_info *, const char *message, zorv *, asection *, zorv_vma address) {
  calls().push_back("dangerous: " + std::string(message) + " " + hex(address));
}
void undefined_symbol(zorv_link_info *, const char *name, zorv *, asection *, zorv_vma address,
                      bool is_error) {
  calls().push_back("undefined: " + std::string(name) + (is_error ? " error " : " warning ") +
                    hex(address));
}

// ---------------------------------------------------------------------------
// Instruction fields, read back

uint32_t word_at(const bytes &b, size_t off) {
  // Reads bytes one by one in little-endian order, so the field needs no alignment and the result
  // does not depend on the host.
  return uint32_t(zorv_get_le32(b.data() + off));
}
int64_t u_imm(uint32_t w) {
  // The mask keeps bits 31 to 12 in place, so the result is already shifted. Going through int32_t
  // makes it signed as it widens: 0xfffff000 gives -0x1000, which is what lui and auipc add on
  // RV64.
  return int32_t(w & 0xfffff000);
}
int64_t i_imm(uint32_t w) {
  // The arithmetic shift brings down the top twelve bits with their sign: a field of 0xfff gives
  // -1 and 0x345 stays 0x345.
  return int32_t(w) >> 20;
}
int64_t s_imm(uint32_t w) {
  // The S form splits its immediate: the upper seven bits, with the sign, are at the top of the
  // word and the lower five where rd would be. For 0x345 the parts are 0x1a and 5, and 0x1a * 32 +
  // 5 is 0x345 again.
  return (int64_t(int32_t(w) >> 25) << 5) | ((w >> 7) & 0x1f);
}
int64_t b_imm(uint32_t w) {
  // The pieces of a branch offset are gathered from bit 31 (bit 12 of the offset and its sign),
  // bit 7 (bit 11), bits 30 to 25 (bits 10 to 5) and bits 11 to 8 (bits 4 to 1). Bit 0 is not
  // stored, so the result is even and lies from -0x1000 to 0xffe.
  return (int64_t(int32_t(w) >> 31) << 12) | ((w >> 7) & 1) << 11 | ((w >> 25) & 0x3f) << 5 |
         ((w >> 8) & 0xf) << 1;
}
int64_t j_imm(uint32_t w) {
  // The same for jal: bit 31 is bit 20 of the offset and its sign, bits 19 to 12 stay where they
  // are, bit 20 is bit 11, and bits 30 to 21 are bits 10 to 1. The reach is 1 MiB either way.
  return (int64_t(int32_t(w) >> 31) << 20) | ((w >> 12) & 0xff) << 12 | ((w >> 20) & 1) << 11 |
         ((w >> 21) & 0x3ff) << 1;
}
unsigned rs1(uint32_t w) {
  return (w >> 15) & 31;
}
// Where an auipc at `hi` and the instruction at `lo` (I or S form) point.
zorv_vma pair_target(const bytes &b, zorv_vma pc_of_hi, size_t hi, size_t lo, bool store = false) {
  // `hi` and `lo` are offsets in `b`, while `pc_of_hi` is the run-time address of the auipc. The
  // low part is signed, so a distance of 0x800 is stored as 0x1000 and -0x800, and the sum is
  // still right. The sum is 64 bits wide: RV32 callers whose distance wraps cut the result to 32
  // bits.
  uint32_t l = word_at(b, lo);
  return pc_of_hi + u_imm(word_at(b, hi)) + (store ? s_imm(l) : i_imm(l));
}

// ---------------------------------------------------------------------------
// A link laid out by hand

class reloc_link {
public:
  reloc_link(unsigned arch, zorv_link_output_type type) : arch_(arch) {
    // A new link starts with an empty log. Reports have to be checked before the next fixture is
    // made.
    calls().clear();
    callbacks_.error_printf = error_printf;
    callbacks_.info_printf = error_printf;
    callbacks_.map_printf = map_printf;
    callbacks_.reloc_overflow = reloc_overflow;
    callbacks_.reloc_dangerous = reloc_dangerous;
    callbacks_.undefined_symbol = undefined_symbol;
    // The link info points at a member of this object, so the callbacks live exactly as long as
    // the fixture does.
    info.callbacks = &callbacks_;
    info.output_type = type;
    info.dynamic_undefined_weak = -1;
    // 2 is the policy that reports undefined symbols and 1 the one that ignores them.
    // UndefinedSymbolsAndMissingPlaces overrides this default; elsewhere an undefined strong
    // symbol would show up in the log.
    info.unresolved_syms_in_objects = 2;
    const char *target = arch == 64 ? "elf64-littleriscv" : "elf32-littleriscv";
    output = zorv_openw(dir.path("out").c_str(), target);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failure is
    // recorded by hand and `htab` stays null.
    if (output == nullptr || !zorv_set_format(output, zorv_object)) {
      ADD_FAILURE() << "cannot make the output";
      return;
    }
    info.output_zorv = output;
    // The hash table is made for the output, so the output's format has to be set first. `htab` is
    // then the RISC-V view of the same table that `info.hash` holds; changes through either are
    // seen by the hook.
    info.hash = riscv_elf_link_hash_table_create(output);
    htab = riscv_elf_hash_table(&info);
    if (htab == nullptr) ADD_FAILURE() << "no RISC-V link hash table";
  }
  ~reloc_link() {
    // The output goes first, then the inputs. They are cleared by hand because the members would
    // be destroyed in reverse order, `outputs_` before `inputs_`, and the input sections point
    // into `outputs_`. The temporary directory is declared first and so goes last, after the files
    // in it are closed.
    if (output != nullptr) zorv_close_all_done(output);
    inputs_.clear();
  }
  // A copy would close the same output twice, and its link info and sections would still point
  // into the first object's members.
  reloc_link(const reloc_link &) = delete;
  reloc_link &operator=(const reloc_link &) = delete;

  // The size of an address in bytes, 8 or 4, which is also the size of one GOT slot.
  unsigned word() const { return arch_ / 8; }

  // Assembles `source` and enters its global symbols into the table.
  zorv *assemble(const std::string &source, const std::string &flags = "-mattr=-relax,-c") {
    // The number of inputs so far makes the file name unique, so a second source in one link does
    // not overwrite the first. The default flags turn off relaxation and compressed instructions:
    // every instruction is then four bytes long, and the fixed offsets the tests read at (0, 4, 8
    // and so on) hold.
    std::string src = dir.write("in" + std::to_string(inputs_.size()) + ".s", source);
    std::string obj = src + ".o";
    std::string command = "llvm-mc-19 -triple=riscv" + std::to_string(arch_) + " -filetype=obj " +
                          flags + " " + src + " -o " + obj + " 2>&1";
    // Standard error is merged into the command's output, so a rejected source shows the
    // assembler's message in the test failure.
    command_result r = run(command);
    if (r.status != 0) {
      ADD_FAILURE() << command << "\n" << r.output;
      return nullptr;
    }
    return add_object(obj);
  }

  // Adds an object made outside the fixture.
  zorv *add_object(const std::string &obj) {
    file_handle f = open_object(obj);
    if (f == nullptr) {
      ADD_FAILURE() << "cannot open " << obj;
      return nullptr;
    }
    // The raw pointer is taken before the handle is moved into `inputs_`. The fixture owns the
    // file from here on, and the pointer given to the test is good until the fixture is destroyed.
    zorv *input = f.get();
    inputs_.push_back(std::move(f));
    enter_symbols(input);
    return input;
  }

  // Places an input section at `address` of an output section of its own
  // that starts `offset` bytes earlier.
  asection *place(zorv *input, const char *name, zorv_vma address, zorv_vma offset = 0) {
    // Sections are found by name. One that is never placed keeps a null output section, which is a
    // case of its own for the hook: see "a section without a place" in
    // UndefinedSymbolsAndMissingPlaces.
    asection *s = zorv_get_section_by_name(input, name);
    if (s == nullptr) {
      ADD_FAILURE() << "no section " << name;
      return nullptr;
    }
    // `outputs_` is a deque because sections point at its elements, and adding to the end of a
    // deque does not move the ones already there. A vector would leave earlier output_section
    // pointers dangling.
    asection &out = outputs_.emplace_back();
    out.name = name;
    // A symbol's address is the output section's vma plus the output offset plus its value. With
    // address 0x10020 and offset 0x20 the vma is 0x10000, so a hook that forgot the output offset
    // would give results 0x20 too low.
    out.vma = address - offset;
    out.flags = s->flags;
    s->output_section = &out;
    s->output_offset = offset;
    return s;
  }

  // A section the linker makes (GOT, relocation sections), at `address`.
  asection *linker_section(const char *name, zorv_vma address, zorv_size_type size) {
    // Two sections are made: the output section that carries the address, and the section itself
    // at offset 0 of it. Both references stay good across the second emplace_back, since
    // `outputs_` is a deque.
    asection &out = outputs_.emplace_back();
    out.name = name;
    out.vma = address;
    asection &s = outputs_.emplace_back();
    s.name = name;
    s.size = size;
    s.output_section = &out;
    s.flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_LINKER_CREATED;
    // The bytes are owned by `storage_` and start as zeros. Tests rely on that to see that a slot
    // or a record was not written, and reloc_count starts at zero as well.
    s.contents = storage_.emplace_back(size, 0).data();
    return &s;
  }

  // Gives the caller a copy of the section as assembled. The hook works on that copy, so calling
  // this again after a relocation yields the unrelocated bytes once more.
  bytes contents(zorv *input, const char *name) {
    asection *s = zorv_get_section_by_name(input, name);
    bytes b(s->size);
    EXPECT_TRUE(zorv_get_section_contents(input, s, b.data(), 0, s->size));
    return b;
  }

  // Returns a copy that a test may edit, reorder or shorten. The array read from the file stays
  // with the input (the last argument asks for it to be kept) and is not freed here. The number of
  // entries comes from the section's reloc_count, which relocate overwrites.
  std::vector<Elf_Internal_Rela> relocs(zorv *input, const char *name) {
    asection *s = zorv_get_section_by_name(input, name);
    Elf_Internal_Rela *r = _zorv_elf_link_read_relocs(input, s, nullptr, nullptr, true);
    if (r == nullptr) return {};
    return std::vector<Elf_Internal_Rela>(r, r + s->reloc_count);
  }

  // The number of a symbol in the input's own table, as relocations use it. Locals come before
  // globals, the first match wins, and a section symbol is found by its section's name. An absent
  // name fails the test and gives ~0ul.
  unsigned long symbol(zorv *input, const char *name) {
    Elf_Internal_Shdr *hdr = &elf_tdata(input)->symtab_hdr;
    size_t count = hdr->sh_size / hdr->sh_entsize;
    Elf_Internal_Sym *syms = zorv_elf_get_elf_syms(input, hdr, count, 0, nullptr, nullptr, nullptr);
    unsigned long found = ~0ul;
    for (size_t i = 0; syms != nullptr && i < count; i++) {
      const char *n = zorv_elf_symbol_name(input, hdr, &syms[i], nullptr);
      if (n != nullptr && std::string(n) == name) {
        found = i;
        break;
      }
    }
    // The table was allocated by the library because a null buffer was passed, so it is freed
    // here. The loop leaves with a break rather than a return for this reason.
    free(syms);
    EXPECT_NE(found, ~0ul) << name;
    return found;
  }

  // The symbol number sits above 32 bits of type in ELF64 but above 8 bits in ELF32, so a test
  // that retargets a relocation has to build the value for the architecture of the link.
  uint64_t r_info(unsigned long sym, unsigned type) const {
    return arch_ == 64 ? riscv_elf_r_info<64>(sym, type) : riscv_elf_r_info<32>(sym, type);
  }

  // Looks up without creating. The names it can find are the globals of the inputs added so far
  // and what a test entered itself.
  elf_link_hash_entry *entry(const char *name) {
    return elf_link_hash_lookup(&htab->elf, name, false, false, false);
  }

  // Runs the hook over section `name` of `input` with the given contents
  // and relocations (both may have been changed by the test).
  int relocate(zorv *input, const char *name, bytes &data, std::vector<Elf_Internal_Rela> &rels) {
    asection *s = zorv_get_section_by_name(input, name);
    // The section's count has to follow the vector, since tests erase entries: the RV32 case of
    // AbsoluteWordsAndDynamicRelocations drops the first one. The hook may lower the count in
    // turn, as it does in a relocatable link.
    s->reloc_count = uint32_t(rels.size());
    load_local_syms(input);
    // The hook is taken from the output's back end, as the ELF linker does. It returns 0 for input
    // it cannot process, with the error set, but 1 when a problem was only reported through a
    // callback. A test that checks for 1 therefore has to look at calls() too.
    auto hook = get_elf_backend_data(output)->relocate_section;
    return hook(output, &info, input, s, data.data(), rels.data(), local_syms_.data(),
                local_sections_.data());
  }

  // Whether the back end finds the relocations of section `name` unordered
  // (relocs_unordered), with the input's local symbols as relocate gives them.
  bool unordered(zorv *input, const char *name) {
    // A back end without the hook counts as ordered. The relocations are read afresh, while slot
    // offsets and their marks are taken from the tables as they are at this moment, so the answer
    // can change after a call of relocate.
    asection *s = zorv_get_section_by_name(input, name);
    std::vector<Elf_Internal_Rela> rels = relocs(input, name);
    s->reloc_count = uint32_t(rels.size());
    load_local_syms(input);
    auto hook = get_elf_backend_data(output)->relocs_unordered;
    return hook != nullptr &&
           hook(&info, input, s, rels.data(), local_syms_.data(), local_sections_.data());
  }

  void load_local_syms(zorv *input) {
    Elf_Internal_Shdr *hdr = &elf_tdata(input)->symtab_hdr;
    // sh_info of a symbol table is the index of its first global, which is the number of locals,
    // the null symbol included.
    size_t locals = hdr->sh_info;
    local_syms_.assign(locals, Elf_Internal_Sym{});
    // The library fills the caller's buffer here, so there is nothing to free. Without locals the
    // read is skipped: data() of an empty vector may be null, and a null buffer asks for an
    // allocation instead.
    if (locals != 0)
      zorv_elf_get_elf_syms(input, hdr, locals, 0, local_syms_.data(), nullptr, nullptr);
    local_sections_.assign(locals, nullptr);
    for (size_t i = 0; i < locals; i++) {
      uint32_t shndx = local_syms_[i].st_shndx;
      // Undefined and absolute symbols have no section in the file, so they get the library's two
      // stand-alone sections. Entry 0, the null symbol, takes the first of them.
      local_sections_[i] = shndx == SHN_UNDEF ? zorv_und_section_ptr
                           : shndx == SHN_ABS ? zorv_abs_section_ptr
                                              : zorv_elf_index_to_section(input, shndx);
    }
    if (edit_local_syms) edit_local_syms(local_syms_);
  }

  temp_dir dir;
  zorv_link_info info{};
  zorv *output = nullptr;
  riscv_elf_link_hash_table *htab = nullptr;
  std::function<void(std::vector<Elf_Internal_Sym> &)> edit_local_syms;

private:
  // The global symbols of an input as the ELF linker enters them; sizing
  // would leave every entry without GOT or PLT slots and dynamic index.
  void enter_symbols(zorv *input) {
    Elf_Internal_Shdr *hdr = &elf_tdata(input)->symtab_hdr;
    size_t count = hdr->sh_size / hdr->sh_entsize;
    size_t locals = hdr->sh_info;
    // Without globals the input keeps no sym_hashes at all.
    if (count <= locals) return;
    Elf_Internal_Sym *syms = zorv_elf_get_elf_syms(input, hdr, count, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(syms, nullptr);
    // One pointer for each global, indexed by symbol number minus the number of locals. The hook
    // goes from a relocation to the hash entry through this array and not by name, so a test can
    // change an entry's name after this.
    auto **hashes = static_cast<elf_link_hash_entry **>(
        zorv_zalloc(input, (count - locals) * sizeof(elf_link_hash_entry *)));
    elf_tdata(input)->sym_hashes = hashes;
    for (size_t i = locals; i < count; i++) {
      const Elf_Internal_Sym &sym = syms[i];
      const char *name = zorv_elf_symbol_name(input, hdr, &sym, nullptr);
      elf_link_hash_entry *h = elf_link_hash_lookup(&htab->elf, name, true, true, false);
      ASSERT_NE(h, nullptr);
      bool weak = ELF_ST_BIND(sym.st_info) == STB_WEAK;
      // A definition overwrites what an earlier input left in the entry, while a reference fills
      // it only when it is new. An undefined reference in a later object therefore does not undo a
      // definition.
      if (sym.st_shndx != SHN_UNDEF) {
        h->root.type = weak ? zorv_link_hash_defweak : zorv_link_hash_defined;
        h->root.u.def.section = sym.st_shndx == SHN_ABS
                                    ? zorv_abs_section_ptr
                                    : zorv_elf_index_to_section(input, sym.st_shndx);
        // The value stays relative to the input section. The address follows later from where
        // place() puts that section, so objects can be assembled before anything is laid out.
        h->root.u.def.value = sym.st_value;
        h->regular_definition = 1;
        h->type = ELF_ST_TYPE(sym.st_info);
      } else if (h->root.type == zorv_link_hash_new) {
        h->root.type = weak ? zorv_link_hash_undefweak : zorv_link_hash_undefined;
        h->root.u.undef.owner = input;
      }
      h->other = sym.st_other;
      // All ones means no slot, and index -1 means the symbol is not dynamic. Zero would not do
      // for either offset, because 0 is a valid place in a GOT. Tests then set just the fields
      // that their case needs.
      h->got.offset = ~zorv_vma(0);
      h->plt.offset = ~zorv_vma(0);
      h->dynsym_index = -1;
      hashes[i - locals] = h;
    }
    free(syms);
  }

  unsigned arch_;
  zorv_link_callbacks callbacks_{};
  std::vector<file_handle> inputs_;
  std::deque<asection> outputs_;
  std::deque<bytes> storage_;
  std::vector<Elf_Internal_Sym> local_syms_;
  std::vector<asection *> local_sections_;
};

unsigned r_type_of(unsigned arch, uint64_t r_info) {
  return arch == 64 ? riscv_elf_r_type<64>(r_info) : riscv_elf_r_type<32>(r_info);
}
unsigned long r_sym_of(unsigned arch, uint64_t r_info) {
  return arch == 64 ? riscv_elf_r_sym<64>(r_info) : riscv_elf_r_sym<32>(r_info);
}

// The RELA records written into a linker-made section, in order.
std::vector<Elf_Internal_Rela> records_of(zorv *output, asection *sec) {
  // Reads as many records as the hook counted in reloc_count, from the start of the contents. That
  // does not suit .rela.iplt, which is filled from its end; IndirectFunctionAddressesInData reads
  // that one by hand.
  const elf_backend_data *bed = get_elf_backend_data(output);
  std::vector<Elf_Internal_Rela> out(sec->reloc_count);
  for (uint32_t i = 0; i < sec->reloc_count; i++)
    bed->s->swap_reloca_in(output, sec->contents + i * bed->s->sizeof_rela, &out[i]);
  return out;
}

uint64_t get_word(const reloc_link &l, const asection *sec, zorv_vma off) {
  // An RV32 slot is zero-extended, so a negative offset is expected as 0xfffff810 and not as a
  // negative number.
  return l.word() == 8 ? zorv_get_le64(sec->contents + off) : zorv_get_le32(sec->contents + off);
}

bool have_assembler() {
  return have_tool("llvm-mc-19");
}

// ---------------------------------------------------------------------------
// Code references

const char *const code_source = R"(
  .text
  .globl _start
_start:
  lui a0, %hi(var)
  addi a0, a0, %lo(var)
  sw a1, %lo(var)(a0)
  jal ra, target
  call target
  .reloc ., R_RISCV_BRANCH, target
  beq a0, a1, 0
  .section .text.b,"ax"
  .globl target
target:
  ret
  .data
  .globl var
var:
  .word 0
)";

// Each form of reference is decoded again from the patched bytes, so the expectations are plain
// addresses: 0x12345 splits into 0x12000 and 0x345, the jal at 0x1000c has 0x7f4 to go, and the
// beq at 0x10018 has 0x7e8, inside its 4 KiB.
TEST(RiscvRelocate, AbsoluteAndPcRelativeCode) {
  if (!have_assembler()) GTEST_SKIP();
  for (unsigned arch : {64u, 32u}) {
    SCOPED_TRACE(arch);
    reloc_link l(arch, zorv_link_output_executable);
    zorv *in = l.assemble(code_source);
    ASSERT_NE(in, nullptr);
    l.place(in, ".text", 0x10000);
    l.place(in, ".text.b", 0x10800);
    l.place(in, ".data", 0x12345);
    bytes text = l.contents(in, ".text");
    auto rels = l.relocs(in, ".text");
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    EXPECT_TRUE(calls().empty()) << calls().front();
    EXPECT_EQ(u_imm(word_at(text, 0)), 0x12000);
    EXPECT_EQ(i_imm(word_at(text, 4)), 0x345);
    EXPECT_EQ(s_imm(word_at(text, 8)), 0x345);
    EXPECT_EQ(j_imm(word_at(text, 12)), 0x10800 - 0x1000c);
    EXPECT_EQ(pair_target(text, 0x10010, 16, 20), 0x10800u);
    EXPECT_EQ(b_imm(word_at(text, 24)), 0x10800 - 0x10018);
  }
}

TEST(RiscvRelocate, BranchOutOfReachIsAnOverflowAndStopsTheSection) {
  if (!have_assembler()) GTEST_SKIP();
  reloc_link l(64, zorv_link_output_executable);
  zorv *in = l.assemble(code_source);
  ASSERT_NE(in, nullptr);
  l.place(in, ".text", 0x10000);
  l.place(in, ".text.b", 0x20000); // beyond the branch's 4 KiB
  l.place(in, ".data", 0x12345);
  bytes text = l.contents(in, ".text");
  auto rels = l.relocs(in, ".text");
  // The branch first: nothing after it is applied.
  std::rotate(rels.begin(), rels.end() - 1, rels.end());
  // The copy is what shows that nothing was written. The distance is 0x20000 - 0x10018 = 0xffe8,
  // and the lui, addi, store, jal and call behind the moved branch would all have succeeded.
  bytes before = text;
  ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0], "overflow: target R_RISCV_BRANCH 0x0 0x18");
  EXPECT_EQ(text, before);
}

// ---------------------------------------------------------------------------
// pc-relative pairs

const char *const pair_source = R"(
  .text
  .globl _start
_start:
  addi a1, a1, %pcrel_lo(.Lhi)
.Lhi:
  auipc a1, %pcrel_hi(var)
  lw a2, %pcrel_lo(.Lhi)(a1)
  sw a2, %pcrel_lo(.Lhi)(a1)
  .data
  .globl var
var:
  .word 0
)";

// The overflow report names the target: a global, a local label, or for a
// section symbol its section.
TEST(RiscvRelocate, OverflowReportsNameTheTarget) {
  if (!have_assembler()) GTEST_SKIP();
  // All three targets are the same address, 0x20004, so only the name in the report differs. The
  // reported addend is 0 even in the last case, where the relocation itself carries the 4.
  struct name_case {
    const char *target;
    const char *report;
  } const cases[] = {
      {"glob", "overflow: glob R_RISCV_BRANCH 0x0 0x0"},
      {"loc", "overflow: loc R_RISCV_BRANCH 0x0 0x0"},
      {".text.b + 4", "overflow: .text.b R_RISCV_BRANCH 0x0 0x0"},
  };
  for (const name_case &c : cases) {
    SCOPED_TRACE(c.target);
    reloc_link l(64, zorv_link_output_executable);
    zorv *in = l.assemble(std::string("  .text\n  .reloc ., R_RISCV_BRANCH, ") + c.target +
                          "\n  beq a0, a1, 0\n  .section .text.b,\"ax\"\n  .skip 4\nloc:\n"
                          "  .globl glob\nglob:\n  ret\n");
    ASSERT_NE(in, nullptr);
    l.place(in, ".text", 0x10000);
    l.place(in, ".text.b", 0x20000);
    bytes text = l.contents(in, ".text");
    auto rels = l.relocs(in, ".text");
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    EXPECT_EQ(calls(), std::vector<std::string>{c.report});
  }
}

TEST(RiscvRelocate, LowPartsPairWithTheirHighPartAfterTheScan) {
  if (!have_assembler()) GTEST_SKIP();
  // The auipc sits at 0x10004 and var at 0x12345, a distance of 0x2341: 0x2000 goes into the auipc
  // and 0x341 into each of the three low parts. A low relocation names the label of the auipc, not
  // var, so its value is known only once the high part has been processed.
  for (unsigned arch : {64u, 32u}) {
    SCOPED_TRACE(arch);
    reloc_link l(arch, zorv_link_output_executable);
    zorv *in = l.assemble(pair_source);
    ASSERT_NE(in, nullptr);
    l.place(in, ".text", 0x10000);
    l.place(in, ".data", 0x12345);
    bytes text = l.contents(in, ".text");
    auto rels = l.relocs(in, ".text");
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    EXPECT_TRUE(calls().empty());
    // The low part before its auipc is paired all the same.
    EXPECT_EQ(pair_target(text, 0x10004, 4, 0), 0x12345u);
    EXPECT_EQ(pair_target(text, 0x10004, 4, 8), 0x12345u);
    EXPECT_EQ(pair_target(text, 0x10004, 4, 12, true), 0x12345u);
  }
}

// The low parts are completed after the scan, newest first, and the work stops at the first
// failure. When the oldest ([0]) fails, the words at 8 and 12 have been written already. When [3]
// or [2] fails, the word at 8 is untouched, and so is the one at 0.
TEST(RiscvRelocate, LowPartsThatCannotBeCompleted) {
  if (!have_assembler()) GTEST_SKIP();
  struct low_case {
    const char *what;
    // 0x107f4 is 0x7f0 past the auipc, so the high part is 0. With an addend of 0x20 the distance
    // becomes 0x810, which needs a high part of 0x1000. The shared auipc was written without that
    // addend, so the low part cannot be completed.
    zorv_vma data_address;
    // Changes the relocations: [0] low, [1] high, [2] low (I), [3] low (S).
    void (*edit)(reloc_link &, zorv *, std::vector<Elf_Internal_Rela> &);
    // The number at the end is the offset of the low part, added by reloc_dangerous. In the addend
    // case the message itself ends with "addend", and the 0x0 behind it is the offset of [0], not
    // the 0x20 that was set.
    std::string report;
    bool later_lows_applied; // the newer lows (offsets 8 and 12) were written
  } cases[] = {
      {"no high part at the label", 0x12345,
       [](reloc_link &l, zorv *in, std::vector<Elf_Internal_Rela> &r) {
         // _start is at offset 0, where the addi is, so no high part was recorded for that
         // address.
         r[0].r_info = l.r_info(l.symbol(in, "_start"), R_RISCV_PCREL_LO12_I);
       },
       "dangerous: %pcrel_lo missing matching %pcrel_hi 0x0", true},
      {"an addend moves the high part", 0x107f4,
       [](reloc_link &, zorv *, std::vector<Elf_Internal_Rela> &r) { r[0].r_addend = 0x20; },
       "dangerous: %pcrel_lo overflow with an addend, the value of %pcrel_hi is 0x0 without any "
       "addend, but may be 0x1000 after adding the %pcrel_lo addend 0x0",
       true},
      {"a GOT high part takes no low addend", 0x12345,
       [](reloc_link &l, zorv *in, std::vector<Elf_Internal_Rela> &r) {
         // The auipc now leads to the slot of var at 0x20000. An addend on the low part would move
         // the load within the GOT and not within var, so it is refused, here for the last low at
         // offset 0xc.
         r[1].r_info = l.r_info(l.symbol(in, "var"), R_RISCV_GOT_HI20);
         l.entry("var")->got.offset = 0;
         l.htab->elf.sgot = l.linker_section(".got", 0x20000, 64);
         r[3].r_addend = 4;
       },
       "dangerous: %pcrel_lo with addend isn't allowed for R_RISCV_GOT_HI20 0xc", false},
      {"a section symbol with an addend", 0x12345,
       [](reloc_link &l, zorv *in, std::vector<Elf_Internal_Rela> &r) {
         // The low part is made to name _start, and the hash entry of _start is turned into a
         // section symbol. Such a symbol with an addend is refused before any high part is looked
         // for: the message is not the one about a missing match.
         l.entry("_start")->type = STT_SECTION;
         r[2].r_info = l.r_info(l.symbol(in, "_start"), R_RISCV_PCREL_LO12_I);
         r[2].r_addend = 4;
       },
       "dangerous: %pcrel_lo section symbol with an addend 0x8", false},
      {"a descriptor low part with an addend", 0x12345,
       [](reloc_link &l, zorv *in, std::vector<Elf_Internal_Rela> &r) {
         // The type changes but the label stays, so the only thing wrong with this low part is its
         // addend.
         r[2].r_info = l.r_info(l.symbol(in, ".Lhi"), R_RISCV_TLSDESC_LOAD_LO12);
         r[2].r_addend = 8;
       },
       "dangerous: %tlsdesc_lo with addend 0x8", false},
  };
  for (const low_case &c : cases) {
    SCOPED_TRACE(c.what);
    reloc_link l(64, zorv_link_output_executable);
    zorv *in = l.assemble(pair_source);
    ASSERT_NE(in, nullptr);
    l.place(in, ".text", 0x10000);
    l.place(in, ".data", c.data_address);
    auto rels = l.relocs(in, ".text");
    ASSERT_EQ(rels.size(), 4u);
    bytes text = l.contents(in, ".text");
    // The edit runs after the sections are placed, because it may need the table and may make a
    // GOT. It changes relocations and entries but not the bytes, so `before` can be taken
    // afterwards.
    c.edit(l, in, rels);
    bytes before = text;
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0], c.report);
    EXPECT_EQ(word_at(text, 0), word_at(before, 0)) << "the failing low part is not written";
    // Compares whether the word changed with whether it should have. This tells a failure that
    // came last from one that stopped the other low parts.
    EXPECT_EQ(word_at(text, 8) != word_at(before, 8), c.later_lows_applied);
  }
}

// Far from the code, a fixed-address RV64 output reaches low addresses
// through lui; RV32 wraps around and stays pc-relative.
TEST(RiscvRelocate, UnreachableAuipcBecomesLuiOnRv64) {
  if (!have_assembler()) GTEST_SKIP();
  const char *source = R"(
  .text
.Lhi:
  auipc a1, %pcrel_hi(var)
  addi a1, a1, %pcrel_lo(.Lhi)
  sw a2, %pcrel_lo(.Lhi)(a1)
  .data
  .globl var
var:
  .word 0
)";
  // The distance from 0x90000000 to 0x1000 is -0x8ffff000, more than the 2 GiB an auipc reaches
  // downwards on RV64. On RV32 addresses wrap at 4 GiB, so the same distance is 0x70001000 and the
  // auipc can carry it.
  for (unsigned arch : {64u, 32u}) {
    SCOPED_TRACE(arch);
    reloc_link l(arch, zorv_link_output_executable);
    zorv *in = l.assemble(source);
    ASSERT_NE(in, nullptr);
    l.place(in, ".text", 0x90000000);
    l.place(in, ".data", 0x1000);
    bytes text = l.contents(in, ".text");
    auto rels = l.relocs(in, ".text");
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    EXPECT_TRUE(calls().empty());
    uint32_t hi = word_at(text, 0);
    if (arch == 64) {
      // The hook rewrites the opcode and keeps the register. It also edits the relocation array:
      // the types become the absolute ones, the symbol becomes 0 and the addend takes the whole
      // address. The low parts have to follow, since they now add to 0x1000 and not to a value
      // relative to the pc.
      EXPECT_EQ(hi & 0x7f, 0x37u) << "lui";
      EXPECT_EQ((hi >> 7) & 31, 11u) << "rd stays a1";
      EXPECT_EQ(u_imm(hi) + i_imm(word_at(text, 4)), 0x1000);
      EXPECT_EQ(u_imm(hi) + s_imm(word_at(text, 8)), 0x1000);
      EXPECT_EQ(r_type_of(64, rels[0].r_info), unsigned(R_RISCV_HI20));
      EXPECT_EQ(r_sym_of(64, rels[0].r_info), 0u);
      EXPECT_EQ(rels[0].r_addend, 0x1000);
      EXPECT_EQ(r_type_of(64, rels[1].r_info), unsigned(R_RISCV_LO12_I));
      EXPECT_EQ(r_sym_of(64, rels[1].r_info), 0u);
      EXPECT_EQ(rels[1].r_addend, 0x1000);
      EXPECT_EQ(r_type_of(64, rels[2].r_info), unsigned(R_RISCV_LO12_S));
      EXPECT_EQ(rels[2].r_addend, 0x1000);
    } else {
      EXPECT_EQ(hi & 0x7f, 0x17u) << "auipc";
      // 0x90000000 + 0x70001000 is 0x100001000, which is 0x1000 after the cut to 32 bits.
      EXPECT_EQ(uint32_t(pair_target(text, 0x90000000, 0, 4)), 0x1000u);
      EXPECT_EQ(r_type_of(32, rels[0].r_info), unsigned(R_RISCV_PCREL_HI20));
      EXPECT_EQ(r_type_of(32, rels[1].r_info), unsigned(R_RISCV_PCREL_LO12_I));
    }
  }
  // Position-independent output keeps the auipc, which cannot reach.
  reloc_link l(64, zorv_link_output_pie);
  zorv *in = l.assemble(source);
  ASSERT_NE(in, nullptr);
  l.place(in, ".text", 0x90000000);
  l.place(in, ".data", 0x1000);
  bytes text = l.contents(in, ".text");
  auto rels = l.relocs(in, ".text");
  ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0], "overflow: var R_RISCV_PCREL_HI20 0x0 0x0");
}

// ---------------------------------------------------------------------------
// Calls and jumps

TEST(RiscvRelocate, CallToAnUndefinedWeakFunctionReachesZero) {
  if (!have_assembler()) GTEST_SKIP();
  const char *source = R"(
  .text
  nop
  .weak missing
  call missing
)";
  // The call is two instructions under one relocation: the auipc at offset 4 and the jalr at 8. To
  // reach address 0 without depending on the pc, the hook clears both immediates and makes the
  // jalr take x0 as its base in place of ra.
  struct weak_case {
    unsigned arch;
    zorv_link_output_type type;
    zorv_vma plt_offset; // all ones: no PLT entry
    unsigned visibility;
    bool to_zero;
  } cases[] = {
      {64, zorv_link_output_executable, ~zorv_vma(0), STV_DEFAULT, true},
      {32, zorv_link_output_executable, ~zorv_vma(0), STV_DEFAULT, true},
      // Hidden: it cannot be found at run time either.
      {64, zorv_link_output_pie, ~zorv_vma(0), STV_HIDDEN, true},
      {64, zorv_link_output_pie, 0x20, STV_DEFAULT, false},
  };
  for (const weak_case &c : cases) {
    SCOPED_TRACE(c.arch * 10 + c.type);
    reloc_link l(c.arch, c.type);
    zorv *in = l.assemble(source);
    ASSERT_NE(in, nullptr);
    l.place(in, ".text", 0x10000);
    // A .plt exists in every case, so what decides is the symbol's PLT offset and visibility. With
    // entry 0x20 the call goes to 0x20020, and the pair is left in its usual form.
    l.htab->elf.splt = l.linker_section(".plt", 0x20000, 0x40);
    l.entry("missing")->plt.offset = c.plt_offset;
    l.entry("missing")->other = uint8_t(c.visibility);
    bytes text = l.contents(in, ".text");
    auto rels = l.relocs(in, ".text");
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    EXPECT_TRUE(calls().empty());
    uint32_t jalr = word_at(text, 8);
    if (c.to_zero) {
      EXPECT_EQ(rs1(jalr), 0u) << "jalr from x0";
      EXPECT_EQ(u_imm(word_at(text, 4)), 0);
      EXPECT_EQ(i_imm(jalr), 0);
    } else {
      EXPECT_EQ(rs1(jalr), 1u) << "jalr from ra";
      EXPECT_EQ(pair_target(text, 0x10004, 4, 8), 0x20020u);
    }
  }
}

TEST(RiscvRelocate, DirectJumpToAPreemptibleFunctionInASharedObject) {
  if (!have_assembler()) GTEST_SKIP();
  const char *source = R"(
  .text
  jal ra, target
  lui a0, %hi(target)
  .section .text.b,"ax"
  .globl target
target:
  ret
)";
  // Only a dynamic symbol with default visibility and no PLT entry is refused, and only in a
  // shared object. Another module may define it, possibly out of reach of a jal. A PLT entry,
  // hidden visibility or an executable each give the jump a fixed target in this output.
  struct jump_case {
    const char *what;
    zorv_link_output_type type;
    int64_t dynsym_index;
    zorv_vma plt_offset;
    unsigned visibility;
    const char *report; // null: relocated
  } cases[] = {
      {"preemptible", zorv_link_output_shared, 3, ~zorv_vma(0), STV_DEFAULT,
       "error: qk: relocation R_RISCV_JAL against `t%sx' which may bind externally can not be "
       "used when making a shared object; recompile with -fPIC\n"},
      {"through its PLT entry", zorv_link_output_shared, 3, 0x20, STV_DEFAULT, nullptr},
      {"hidden", zorv_link_output_shared, -1, ~zorv_vma(0), STV_HIDDEN, nullptr},
      {"executable", zorv_link_output_executable, 3, ~zorv_vma(0), STV_DEFAULT, nullptr},
  };
  for (const jump_case &c : cases) {
    SCOPED_TRACE(c.what);
    reloc_link l(64, c.type);
    zorv *in = l.assemble(source);
    ASSERT_NE(in, nullptr);
    l.place(in, ".text", 0x10000);
    l.place(in, ".text.b", 0x10800);
    l.htab->elf.splt = l.linker_section(".plt", 0x10400, 0x40);
    elf_link_hash_entry *h = l.entry("target");
    // A '%' in the name is printed as it is.
    h->root.root.string = "t%sx";
    // The entry is found through the input's sym_hashes and not by name, so the new name does not
    // get in the way of the lookup. It has to be set after entry(), which does search by name.
    h->dynsym_index = c.dynsym_index;
    h->plt.offset = c.plt_offset;
    h->other = uint8_t(c.visibility);
    bytes text = l.contents(in, ".text");
    bytes before = text;
    auto rels = l.relocs(in, ".text");
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    // The lui behind the jal is a plain reference that could be filled in. That the whole text
    // equals `before` shows that the refusal ends the section and does not skip just the one
    // relocation.
    if (c.report != nullptr) {
      ASSERT_EQ(calls().size(), 1u);
      EXPECT_EQ(calls()[0], c.report);
      EXPECT_EQ(text, before) << "the section is left unrelocated";
    } else {
      EXPECT_TRUE(calls().empty());
      // 0x10420 is the .plt at 0x10400 plus the entry's 0x20; 0x10800 is the function itself. The
      // jal is at offset 0, so the distance is counted from 0x10000.
      zorv_vma to = c.plt_offset != ~zorv_vma(0) ? 0x10420 : 0x10800;
      EXPECT_EQ(j_imm(word_at(text, 0)), int64_t(to - 0x10000));
    }
  }
}

// ---------------------------------------------------------------------------
// Addresses relative to gp and tp

TEST(RiscvRelocate, GlobalPointerAndThreadPointerBases) {
  if (!have_assembler()) GTEST_SKIP();
  const char *source = R"(
  .text
  addi a0, a5, %lo(var)
  sw a1, %lo(var)(a5)
  .data
  .globl var
var:
  .word 0
)";
  // Both instructions use a5 as their base in the source, and the hook replaces it: x0 when the
  // address fits twelve signed bits, gp (x3) when the distance from gp does, and tp (x4) for
  // thread-local offsets.
  struct base_case {
    const char *what;
    unsigned type_i, type_s;
    zorv_vma var;
    // Only a strong definition of gp is used: a weak one at the same address leads to the same
    // overflow as none.
    zorv_link_hash_type gp_type; // new: not defined
    zorv_vma gp;
    unsigned base; // expected rs1; 99: overflow
    // For 0x12345 and a gp of 0x12800 the immediate is -0x4bb, which fits into twelve bits.
    int64_t imm;
    // When gp is the base, its value is taken off the relocation's addend as well, so that symbol
    // plus addend equals the immediate: 0x12345 - 0x12800 = -0x4bb.
    int64_t addend_after;
  } cases[] = {
      {"fits as it is", R_RISCV_GPREL_I, R_RISCV_GPREL_S, 0x7f0, zorv_link_hash_defined, 0x800, 0,
       0x7f0, 0},
      {"relative to gp", R_RISCV_GPREL_I, R_RISCV_GPREL_S, 0x12345, zorv_link_hash_defined, 0x12800,
       3, -0x4bb, -0x12800},
      {"no gp", R_RISCV_GPREL_I, R_RISCV_GPREL_S, 0x12345, zorv_link_hash_new, 0, 99, 0, 0},
      {"a weak gp does not count", R_RISCV_GPREL_I, R_RISCV_GPREL_S, 0x12345,
       zorv_link_hash_defweak, 0x12800, 99, 0, 0},
      {"tp", R_RISCV_TPREL_I, R_RISCV_TPREL_S, 0x30123, zorv_link_hash_new, 0, 4, 0x123, 0},
      {"tp out of reach", R_RISCV_TPREL_I, R_RISCV_TPREL_S, 0x31000, zorv_link_hash_new, 0, 99, 0,
       0},
  };
  for (const base_case &c : cases) {
    SCOPED_TRACE(c.what);
    reloc_link l(64, zorv_link_output_executable);
    zorv *in = l.assemble(source);
    ASSERT_NE(in, nullptr);
    l.place(in, ".text", 0x10000);
    if (c.type_i == R_RISCV_TPREL_I) {
      // The TLS segment starts at 0x30000.
      asection *data = l.place(in, ".data", c.var, c.var - 0x30000);
      // The output section starts at 0x30000 and var lies 0x123 or 0x1000 into it. The tp offset
      // is counted from the start of the TLS segment: 0x123 fits the immediate and 0x1000 does
      // not.
      l.htab->elf.tls_sec = data->output_section;
    } else {
      l.place(in, ".data", c.var);
    }
    if (c.gp_type != zorv_link_hash_new) {
      elf_link_hash_entry *gp =
          elf_link_hash_lookup(&l.htab->elf, "__global_pointer$", true, true, false);
      // The source does not mention the symbol, so its entry had to be created. Being absolute,
      // its value is used as it stands.
      gp->root.type = c.gp_type;
      gp->root.u.def.section = zorv_abs_section_ptr;
      gp->root.u.def.value = c.gp;
    }
    bytes text = l.contents(in, ".text");
    bytes before = text;
    auto rels = l.relocs(in, ".text");
    unsigned long var = l.symbol(in, "var");
    // The assembler emitted plain %lo relocations. Only their types are replaced, so the fields
    // and the symbol stay as assembled.
    rels[0].r_info = l.r_info(var, c.type_i);
    rels[1].r_info = l.r_info(var, c.type_s);
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    if (c.base == 99) {
      ASSERT_EQ(calls().size(), 1u);
      EXPECT_EQ(calls()[0].rfind("overflow: var R_RISCV_", 0), 0u) << calls()[0];
      EXPECT_EQ(text, before);
      continue;
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(rs1(word_at(text, 0)), c.base);
    EXPECT_EQ(rs1(word_at(text, 4)), c.base);
    EXPECT_EQ(i_imm(word_at(text, 0)), c.imm);
    EXPECT_EQ(s_imm(word_at(text, 4)), c.imm);
    EXPECT_EQ(rels[0].r_addend, c.addend_after);
  }
}

// ---------------------------------------------------------------------------
// GOT slots

const char *const got_source = R"(
  .text
.Lgot1:
  auipc a0, %got_pcrel_hi(var)
  ld a0, %pcrel_lo(.Lgot1)(a0)
.Lgot2:
  auipc a1, %got_pcrel_hi(lvar)
  ld a1, %pcrel_lo(.Lgot2)(a1)
  .data
  .globl var
var:
  .word 0
lvar:
  .word 0
)";

TEST(RiscvRelocate, GotSlotsWrittenAtLinkTime) {
  if (!have_assembler()) GTEST_SKIP();
  for (unsigned arch : {64u, 32u}) {
    for (zorv_link_output_type type : {zorv_link_output_executable, zorv_link_output_pie}) {
      SCOPED_TRACE(arch * 10 + type);
      reloc_link l(arch, type);
      std::string source = got_source;
      // RV32 loads a GOT slot with lw. The word boundaries keep the pattern from touching letters
      // inside other words of the source.
      if (arch == 32) source = std::regex_replace(source, std::regex("\\bld\\b"), "lw");
      zorv *in = l.assemble(source);
      ASSERT_NE(in, nullptr);
      unsigned w = l.word();
      l.place(in, ".text", 0x10000);
      l.place(in, ".data", 0x12340);
      asection *got = l.linker_section(".got", 0x20000, 8 * w);
      asection *relgot = l.linker_section(".rela.got", 0x21000, 48);
      l.htab->elf.sgot = got;
      l.htab->elf.srelgot = relgot;
      // Slots are given by hand, in words, so the layout is the same for both architectures: slot
      // 2 for the global and slot 3 for the local. A local has no hash entry, which is why its
      // offset is kept in an array of the input.
      l.entry("var")->got.offset = 2 * w;
      unsigned long lvar = l.symbol(in, "lvar");
      size_t locals = elf_tdata(in)->symtab_hdr.sh_info;
      // One offset for each local symbol, allocated with the input so that it lives as long as the
      // input. All ones stands for no slot, as in a hash entry.
      auto *offsets = static_cast<zorv_vma *>(zorv_zalloc(in, locals * sizeof(zorv_vma)));
      for (size_t i = 0; i < locals; i++)
        offsets[i] = ~zorv_vma(0);
      offsets[lvar] = 3 * w;
      elf_tdata(in)->local_got.offsets = offsets;

      bytes text = l.contents(in, ".text");
      auto rels = l.relocs(in, ".text");
      ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
      EXPECT_TRUE(calls().empty());
      EXPECT_EQ(pair_target(text, 0x10000, 0, 4), 0x20000u + 2 * w);
      EXPECT_EQ(pair_target(text, 0x10008, 8, 12), 0x20000u + 3 * w);
      // The global's slot holds its address in every output made here.
      EXPECT_EQ(get_word(l, got, 2 * w), 0x12340u);
      // Slots are aligned to words, so bit 0 of an offset is free. The hook sets it once the slot
      // is filled: on RV64 the 16 becomes 17. Addresses are computed without that bit.
      EXPECT_EQ(l.entry("var")->got.offset, 2 * w + 1);
      EXPECT_EQ(offsets[lvar], 3 * w + 1);
      if (type == zorv_link_output_pie) {
        // The local's slot is filled by the run-time linker from a
        // RELATIVE record.
        EXPECT_EQ(get_word(l, got, 3 * w), 0u);
        auto recs = records_of(l.output, relgot);
        // Only the local has a record here. It says where the slot is and what to store, the
        // link-time address 0x12344 plus the load base; the slot itself stays zero because RELA
        // records carry their own addend.
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].r_offset, 0x20000u + 3 * w);
        EXPECT_EQ(r_type_of(arch, recs[0].r_info), unsigned(R_RISCV_RELATIVE));
        EXPECT_EQ(r_sym_of(arch, recs[0].r_info), 0u);
        EXPECT_EQ(recs[0].r_addend, 0x12344);
      } else {
        EXPECT_EQ(get_word(l, got, 3 * w), 0x12344u);
        EXPECT_EQ(relgot->reloc_count, 0u);
      }

      // Written once: a second section referring to them leaves the slots.
      zorv_put_32(l.output, 0x5a5a5a5a, got->contents + 2 * w);
      // The pattern put over the slot shows that a second pass over the same code does not fill it
      // again, and the record count that it makes no second RELATIVE record. Without the mark in
      // the offset, every section using the slot would add one.
      bytes again = l.contents(in, ".text");
      auto rels2 = l.relocs(in, ".text");
      ASSERT_EQ(l.relocate(in, ".text", again, rels2), 1);
      EXPECT_EQ(zorv_get_le32(got->contents + 2 * w), 0x5a5a5a5au);
      EXPECT_EQ(relgot->reloc_count, type == zorv_link_output_pie ? 1u : 0u);
    }
  }
}

// Which loaded sections the final link may relocate on another thread: those
// whose relocation touches nothing but the section itself. A GOT reference
// is one once its slot is filled; a word that becomes a dynamic relocation,
// and a thread-local GOT reference, never are.
TEST(RiscvRelocate, UnorderedRelocationsTouchOnlyTheirSection) {
  if (!have_assembler()) GTEST_SKIP();
  for (zorv_link_output_type type : {zorv_link_output_executable, zorv_link_output_pie}) {
    SCOPED_TRACE(type);
    reloc_link l(64, type);
    // Each extra section holds one kind of reference: plain code, an address word, and a
    // thread-local GOT access. They are asked about separately, since one unsuitable relocation
    // decides for its whole section.
    zorv *in = l.assemble(std::string(got_source) + R"(
  .section .text.plain,"ax",@progbits
plain:
  call plain
  beq a0, a1, plain
  lui a2, %hi(var)
  .section .data.words,"aw",@progbits
  .quad var
  .section .text.tls,"ax",@progbits
  la.tls.ie a0, tvar
  .section .tbss,"awT",@nobits
  .globl tvar
tvar:
  .zero 8
)");
    ASSERT_NE(in, nullptr);
    l.place(in, ".text", 0x10000);
    l.place(in, ".text.plain", 0x11000);
    l.place(in, ".text.tls", 0x11800);
    l.place(in, ".data", 0x12340);
    l.place(in, ".data.words", 0x12400);
    l.htab->elf.sgot = l.linker_section(".got", 0x20000, 64);
    l.htab->elf.srelgot = l.linker_section(".rela.got", 0x21000, 48);
    l.entry("var")->got.offset = 16;
    size_t locals = elf_tdata(in)->symtab_hdr.sh_info;
    auto *offsets = static_cast<zorv_vma *>(zorv_zalloc(in, locals * sizeof(zorv_vma)));
    for (size_t i = 0; i < locals; i++)
      offsets[i] = ~zorv_vma(0);
    offsets[l.symbol(in, "lvar")] = 24;
    elf_tdata(in)->local_got.offsets = offsets;

    EXPECT_TRUE(l.unordered(in, ".text.plain"));
    // In an executable the word is simply stored. In a PIE it needs a RELATIVE record, which is
    // appended to a section shared with others, so the order of work would show in the output.
    EXPECT_EQ(l.unordered(in, ".data.words"), type == zorv_link_output_executable);
    EXPECT_FALSE(l.unordered(in, ".text.tls"));
    // The slots are filled by the first relocation that uses them.
    EXPECT_FALSE(l.unordered(in, ".text"));
    // Relocating .text once fills both slots and sets the marks in their offsets. From then on the
    // same section only reads the GOT offsets, and the answer changes to true.
    bytes text = l.contents(in, ".text");
    auto rels = l.relocs(in, ".text");
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    EXPECT_TRUE(l.unordered(in, ".text"));
  }
}

// A local absolute symbol's value is the same at every load address: its
// GOT slot and a word holding it keep that value in position-independent
// output too, with no record.
TEST(RiscvRelocate, LocalAbsoluteSymbolsKeepTheirValue) {
  if (!have_assembler()) GTEST_SKIP();
  for (zorv_link_output_type type : {zorv_link_output_pie, zorv_link_output_shared}) {
    SCOPED_TRACE(type);
    reloc_link l(64, type);
    zorv *in = l.assemble(std::string(got_source) + "  .set labs, 0x700\n  .quad lvar\n");
    ASSERT_NE(in, nullptr);
    l.place(in, ".text", 0x10000);
    asection *data = l.place(in, ".data", 0x12340);
    asection *got = l.linker_section(".got", 0x20000, 64);
    asection *relgot = l.linker_section(".rela.got", 0x21000, 48);
    asection *reldata = l.linker_section(".rela.data", 0x22000, 48);
    // The place for records against .data is provided although none is expected, so that the count
    // of zero checked below shows a decision and not a lack of room.
    elf_section_data_of(data)->sreloc = reldata;
    l.htab->elf.sgot = got;
    l.htab->elf.srelgot = relgot;
    l.entry("var")->got.offset = 16;
    unsigned long labs = l.symbol(in, "labs");
    size_t locals = elf_tdata(in)->symtab_hdr.sh_info;
    auto *offsets = static_cast<zorv_vma *>(zorv_zalloc(in, locals * sizeof(zorv_vma)));
    for (size_t i = 0; i < locals; i++)
      offsets[i] = ~zorv_vma(0);
    offsets[labs] = 24;
    elf_tdata(in)->local_got.offsets = offsets;

    // The second GOT reference and the word name labs.
    bytes text = l.contents(in, ".text");
    auto rels = l.relocs(in, ".text");
    // Searched by offset and type, because the label's low part has a relocation too and the
    // position of the second high part in the array is not assumed.
    auto second = std::find_if(rels.begin(), rels.end(), [&](const Elf_Internal_Rela &r) {
      return r.r_offset == 8 && r_type_of(64, r.r_info) == R_RISCV_GOT_HI20;
    });
    ASSERT_NE(second, rels.end());
    second->r_info = l.r_info(labs, R_RISCV_GOT_HI20);
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    bytes words = l.contents(in, ".data");
    auto data_rels = l.relocs(in, ".data");
    ASSERT_EQ(data_rels.size(), 1u);
    // The word was assembled against lvar. Its addend is reset together with the symbol, so that
    // the field is expected to be 0x700 exactly.
    data_rels[0].r_info = l.r_info(labs, R_RISCV_64);
    data_rels[0].r_addend = 0;
    ASSERT_EQ(l.relocate(in, ".data", words, data_rels), 1);
    EXPECT_TRUE(calls().empty());

    // The slot at offset 24 gives 0x20018. The load still reaches it relative to the pc, though
    // the value in it does not move with the load address.
    EXPECT_EQ(pair_target(text, 0x10008, 8, 12), 0x20018u);
    EXPECT_EQ(get_word(l, got, 24), 0x700u);
    EXPECT_EQ(relgot->reloc_count, 0u);
    EXPECT_EQ(zorv_get_le64(words.data() + 8), 0x700u);
    EXPECT_EQ(reldata->reloc_count, 0u);
  }
}

TEST(RiscvRelocate, GotReferenceWithAnAddendIsDangerous) {
  if (!have_assembler()) GTEST_SKIP();
  reloc_link l(64, zorv_link_output_executable);
  zorv *in = l.assemble(got_source);
  ASSERT_NE(in, nullptr);
  l.place(in, ".text", 0x10000);
  l.place(in, ".data", 0x12340);
  l.htab->elf.sgot = l.linker_section(".got", 0x20000, 64);
  l.entry("var")->got.offset = 16;
  bytes text = l.contents(in, ".text");
  auto rels = l.relocs(in, ".text");
  // An addend on a GOT reference could mean another slot or another place in var, so it is
  // refused. The failing relocation is the first of the section, so nothing at all is written.
  rels[0].r_addend = 8;
  bytes before = text;
  ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0], "dangerous: The addend isn't allowed for R_RISCV_GOT_HI20 0x0");
  EXPECT_EQ(text, before);
}

// ---------------------------------------------------------------------------
// Thread-local storage

TEST(RiscvRelocate, ThreadLocalAccessesInAStaticExecutable) {
  if (!have_assembler()) GTEST_SKIP();
  const char *source = R"(
  .text
.Lgd:
  auipc a0, %tls_gd_pcrel_hi(tvar)
  addi a0, a0, %pcrel_lo(.Lgd)
.Lie:
  auipc a1, %tls_ie_pcrel_hi(tvar)
  addi a1, a1, %pcrel_lo(.Lie)
.Ldesc:
  auipc a0, %tlsdesc_hi(tvar)
  lw a1, %tlsdesc_load_lo(.Ldesc)(a0)
  addi a0, a0, %tlsdesc_add_lo(.Ldesc)
  jalr t0, 0(a1), %tlsdesc_call(.Ldesc)
  lui a2, %tprel_hi(tvar)
  add a2, a2, tp, %tprel_add(tvar)
  addi a2, a2, %tprel_lo(tvar)
  .section .tdata,"awT"
  .word 0, 0, 0, 0
  .globl tvar
tvar:
  .word 1
)";
  // tvar is 0x10 into .tdata. The offset counted from tp is 0x10. The general-dynamic slot holds
  // it less RISC-V's bias of 0x800, so it is -0x7f0, cut to 32 bits on RV32.
  for (unsigned arch : {64u, 32u}) {
    SCOPED_TRACE(arch);
    reloc_link l(arch, zorv_link_output_executable);
    zorv *in = l.assemble(source);
    ASSERT_NE(in, nullptr);
    unsigned w = l.word();
    l.place(in, ".text", 0x10000);
    asection *tdata = l.place(in, ".tdata", 0x30000);
    l.htab->elf.tls_sec = tdata->output_section;
    asection *got = l.linker_section(".got", 0x20000, 8 * w);
    asection *relgot = l.linker_section(".rela.got", 0x21000, arch == 64 ? 24 : 12);
    l.htab->elf.sgot = got;
    l.htab->elf.srelgot = relgot;
    elf_link_hash_entry *h = l.entry("tvar");
    // The slots of one symbol lie next to each other from this offset, the general-dynamic pair
    // first: the module at w, its offset at 2 * w, and the initial-exec word at 3 * w. `tls_kind`
    // says which of them exist, and so where each one is.
    h->got.offset = w;
    // What the scan asks for in an executable: the descriptor access
    // shares the initial-exec slot.
    riscv_elf_hash_entry(h)->tls_kind = GOT_TLS_GD | GOT_TLS_IE;

    bytes text = l.contents(in, ".text");
    auto rels = l.relocs(in, ".text");
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    EXPECT_TRUE(calls().empty());
    // General dynamic: module 1 (the executable) and the DTP offset.
    EXPECT_EQ(get_word(l, got, w), 1u);
    EXPECT_EQ(get_word(l, got, 2 * w), (0x10 - 0x800) & (w == 8 ? ~0ull : 0xffffffffull));
    // Initial exec: the TP offset.
    EXPECT_EQ(get_word(l, got, 3 * w), 0x10u);
    // Nothing is left for a run-time linker: a static executable has none.
    EXPECT_TRUE(records_of(l.output, relgot).empty());
    // One mark covers all the slots of the symbol. They are filled together by the first access,
    // whichever form it has.
    EXPECT_EQ(h->got.offset, zorv_vma(w) | 1);

    EXPECT_EQ(pair_target(text, 0x10000, 0, 4), 0x20000u + w);
    EXPECT_EQ(pair_target(text, 0x10008, 8, 12), 0x20000u + 3 * w);
    // The descriptor sequence loads the TP offset from the initial-exec
    // slot into a0 where the addi was; the descriptor load and the call
    // are gone.
    EXPECT_EQ(word_at(text, 20), 0x13u);
    EXPECT_EQ(word_at(text, 28), 0x13u);
    uint32_t load = word_at(text, 24);
    EXPECT_EQ(load & 0x7f, 0x03u);                     // a load
    EXPECT_EQ((load >> 12) & 7, arch == 64 ? 3u : 2u); // ld or lw
    EXPECT_EQ((load >> 7) & 31, 10u);                  // into a0
    EXPECT_EQ((load >> 15) & 31, 10u);                 // from the auipc's a0
    EXPECT_EQ(pair_target(text, 0x10010, 16, 24), 0x20000u + 3 * w);
    // Local exec: the offset from tp, in lui + addi.
    EXPECT_EQ(u_imm(word_at(text, 32)) + i_imm(word_at(text, 40)), 0x10);
  }
}

TEST(RiscvRelocate, ThreadLocalSlotsOfASharedObject) {
  if (!have_assembler()) GTEST_SKIP();
  const char *source = R"(
  .text
.Lgd:
  auipc a0, %tls_gd_pcrel_hi(tvar)
  addi a0, a0, %pcrel_lo(.Lgd)
.Lie:
  auipc a1, %tls_ie_pcrel_hi(tvar)
  addi a1, a1, %pcrel_lo(.Lie)
  .section .tdata,"awT"
  .globl tvar
tvar:
  .word 1
)";
  for (unsigned arch : {64u, 32u}) {
    SCOPED_TRACE(arch);
    reloc_link l(arch, zorv_link_output_shared);
    zorv *in = l.assemble(source);
    ASSERT_NE(in, nullptr);
    unsigned w = l.word();
    l.place(in, ".text", 0x10000);
    asection *tdata = l.place(in, ".tdata", 0x30000);
    l.htab->elf.tls_sec = tdata->output_section;
    // With a dynamic symbol number and this flag set, the hook treats tvar as one that the
    // run-time linker resolves. The records therefore name symbol 5, where the static executable
    // above got finished values.
    l.htab->elf.dynamic_sections_created = true;
    asection *got = l.linker_section(".got", 0x20000, 64);
    // Room for three records of 24 bytes, as RV64 needs them; RV32 records are 12 bytes and use
    // half of it.
    asection *relgot = l.linker_section(".rela.got", 0x21000, 72);
    l.htab->elf.sgot = got;
    l.htab->elf.srelgot = relgot;
    elf_link_hash_entry *h = l.entry("tvar");
    h->got.offset = w;
    h->dynsym_index = 5;
    riscv_elf_hash_entry(h)->tls_kind = GOT_TLS_GD | GOT_TLS_IE;
    bytes text = l.contents(in, ".text");
    auto rels = l.relocs(in, ".text");
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    EXPECT_TRUE(calls().empty());
    auto recs = records_of(l.output, relgot);
    ASSERT_EQ(recs.size(), 3u);
    // Module and offset of the general-dynamic pair, then the TP offset.
    struct expected_record {
      zorv_vma offset;
      unsigned type;
    } expected[] = {{0x20000u + w, arch == 64 ? R_RISCV_TLS_DTPMOD64 : R_RISCV_TLS_DTPMOD32},
                    {0x20000u + 2 * w, arch == 64 ? R_RISCV_TLS_DTPREL64 : R_RISCV_TLS_DTPREL32},
                    {0x20000u + 3 * w, arch == 64 ? R_RISCV_TLS_TPREL64 : R_RISCV_TLS_TPREL32}};
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(recs[i].r_offset, expected[i].offset) << i;
      EXPECT_EQ(r_type_of(arch, recs[i].r_info), expected[i].type) << i;
      EXPECT_EQ(r_sym_of(arch, recs[i].r_info), 5u) << i;
      EXPECT_EQ(recs[i].r_addend, 0) << i;
    }
    // The slots stay zero: module and offsets are known only at run time, and the records carry
    // the addends.
    for (zorv_vma off : {w, 2 * w, 3 * w})
      EXPECT_EQ(get_word(l, got, off), 0u);
    EXPECT_EQ(pair_target(text, 0x10000, 0, 4), 0x20000u + w);
    EXPECT_EQ(pair_target(text, 0x10008, 8, 12), 0x20000u + 3 * w);
  }
}

// ---------------------------------------------------------------------------
// Absolute words

TEST(RiscvRelocate, AbsoluteWordsAndDynamicRelocations) {
  if (!have_assembler()) GTEST_SKIP();
  const char *source = R"(
  .data
  .globl var
var:
  .word 0
lvar:
  .word 0
  .quad lvar + 4
  .quad var + 8
  .word var
)";
  struct word_case {
    const char *what;
    unsigned arch;
    zorv_link_output_type type;
    int64_t var_dynsym;
    // Expected: the three fields and the dynamic records (offset, type, sym, addend).
    uint64_t field_lvar, field_var, field_var32;
    // Records are expected in the order of the words. A RELATIVE record has symbol 0 and the whole
    // address as its addend; one for a preemptible var names its dynamic symbol 4 and keeps just
    // the addend from the source.
    std::vector<std::tuple<zorv_vma, unsigned, unsigned long, int64_t>> records;
  } cases[] = {
      {"static executable", 64, zorv_link_output_executable, -1, 0x12348, 0x12348, 0x12340, {}},
      {"PIE",
       64,
       zorv_link_output_pie,
       -1,
       0,
       0,
       0x12340,
       {{0x12348, R_RISCV_RELATIVE, 0, 0x12348}, {0x12350, R_RISCV_RELATIVE, 0, 0x12348}}},
      {"shared, var preemptible",
       64,
       zorv_link_output_shared,
       4,
       0,
       0,
       0x12340,
       {{0x12348, R_RISCV_RELATIVE, 0, 0x12348}, {0x12350, R_RISCV_64, 4, 8}}},
      {"rv32 shared, var preemptible",
       32,
       zorv_link_output_shared,
       4,
       0,
       0,
       0,
       {{0x12350, R_RISCV_64, 4, 8}, {0x12358, R_RISCV_32, 4, 0}}},
  };
  for (const word_case &c : cases) {
    SCOPED_TRACE(c.what);
    reloc_link l(c.arch, c.type);
    zorv *in = l.assemble(source);
    ASSERT_NE(in, nullptr);
    asection *data = l.place(in, ".data", 0x12340);
    asection *rel = l.linker_section(".rela.data", 0x40000, 72);
    // The hook finds the section for dynamic records through the section being relocated, not
    // through the hash table.
    elf_section_data_of(data)->sreloc = rel;
    l.entry("var")->dynsym_index = c.var_dynsym;
    bytes contents = l.contents(in, ".data");
    auto rels = l.relocs(in, ".data");
    if (c.arch == 32) {
      // RV32 has no R_RISCV_64 dynamic symbol form to test through lvar's
      // RELATIVE; keep only the references to var.
      rels.erase(rels.begin());
    }
    ASSERT_EQ(l.relocate(in, ".data", contents, rels), 1);
    EXPECT_TRUE(calls().empty());
    if (c.arch == 64) {
      EXPECT_EQ(zorv_get_le64(contents.data() + 8), c.field_lvar);
      EXPECT_EQ(zorv_get_le64(contents.data() + 16), c.field_var);
    }
    EXPECT_EQ(zorv_get_le32(contents.data() + 24), c.field_var32);
    auto recs = records_of(l.output, rel);
    ASSERT_EQ(recs.size(), c.records.size());
    for (size_t i = 0; i < recs.size(); i++) {
      EXPECT_EQ(recs[i].r_offset, std::get<0>(c.records[i])) << i;
      EXPECT_EQ(r_type_of(c.arch, recs[i].r_info), std::get<1>(c.records[i])) << i;
      EXPECT_EQ(r_sym_of(c.arch, recs[i].r_info), std::get<2>(c.records[i])) << i;
      EXPECT_EQ(recs[i].r_addend, std::get<3>(c.records[i])) << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Label differences

TEST(RiscvRelocate, AddSubSetAndUleb128Pairs) {
  if (!have_assembler()) GTEST_SKIP();
  const char *source = R"(
  .section .lbl,"a"
  .globl sym, a, b
  .skip 20
sym:
b:
  .skip 300
a:
  .data
  .reloc ., R_RISCV_ADD32, sym + 4
  .word 100
  .reloc ., R_RISCV_SUB32, sym + 4
  .word 100
  .reloc ., R_RISCV_SUB6, sym
  .byte 0xc5
  .reloc ., R_RISCV_SET6, sym
  .byte 0xc0
  .reloc ., R_RISCV_ADD16, sym
  .half 1
  .reloc ., R_RISCV_SET_ULEB128, a
  .reloc ., R_RISCV_SUB_ULEB128, b
  .byte 0x80, 0x80, 0x00
)";
  for (unsigned arch : {64u, 32u}) {
    SCOPED_TRACE(arch);
    reloc_link l(arch, zorv_link_output_executable);
    zorv *in = l.assemble(source);
    ASSERT_NE(in, nullptr);
    l.place(in, ".data", 0x12000);
    // With .lbl at address 0 the labels are small numbers that can be followed by hand: sym and b
    // are 20, a is 320.
    l.place(in, ".lbl", 0);
    bytes data = l.contents(in, ".data");
    auto rels = l.relocs(in, ".data");
    ASSERT_EQ(l.relocate(in, ".data", data, rels), 1);
    EXPECT_TRUE(calls().empty());
    // ADD and SUB work on what the field holds already: 100 + (20 + 4) = 124 and 100 - 24 = 76.
    // SET replaces it, but SET6 only in the low six bits: 20 is 0x14, and with the 0xc0 kept it
    // gives 0xd4.
    EXPECT_EQ(zorv_get_le32(data.data()), 124u);
    EXPECT_EQ(zorv_get_le32(data.data() + 4), 76u);
    EXPECT_EQ(data[8], 0xf1) << "top bits kept, (5 - 20) & 0x3f below";
    EXPECT_EQ(data[9], 0xd4);
    EXPECT_EQ(zorv_get_le16(data.data() + 10), 21u);
    // a - b is 300. Its low seven bits are 0x2c and the rest is 2. The field keeps its length of
    // three bytes, so the first two carry the continuation bit, as 0xac and 0x82, and a zero ends
    // the number.
    EXPECT_EQ(bytes(data.begin() + 12, data.end()), (bytes{0xac, 0x82, 0x00}));
  }
}

TEST(RiscvRelocate, Uleb128PairsOutOfOrder) {
  if (!have_assembler()) GTEST_SKIP();
  const char *source = R"(
  .section .lbl,"a"
  .globl a, b
  .skip 20
b:
  .skip 300
a:
  .data
  .reloc ., R_RISCV_SET_ULEB128, a
  .reloc ., R_RISCV_SUB_ULEB128, b
  .byte 0x80, 0x80, 0x00
  .byte 0x80, 0x00
)";
  struct uleb_case {
    const char *what;
    // The edits break the rule that a SET is followed directly by a SUB at the same offset.
    // Neither relocation can be applied alone, because the field needs both labels at once: a
    // broken pair leaves the bytes as they were.
    void (*edit)(std::vector<Elf_Internal_Rela> &);
    bool check_uleb128;
    // The last two cases give the same field, 300, since the addend of 7 on the SUB is not used in
    // either. The option only decides whether a warning is printed about it.
    std::vector<std::string> reports;
    bytes field;
  } cases[] = {
      {"SUB at another offset",
       [](std::vector<Elf_Internal_Rela> &r) { r[1].r_offset = 3; },
       false,
       {"dangerous: Mismatched R_RISCV_SUB_ULEB128, it must be paired with and applied after "
        "R_RISCV_SET_ULEB128 0x3"},
       {0x80, 0x80, 0x00}},
      {"two SETs in a row",
       [](std::vector<Elf_Internal_Rela> &r) {
         // The type is in the low byte of r_info here, so clearing eight bits turns the SUB into a
         // second SET and leaves the symbol alone.
         r[1].r_info = (r[1].r_info & ~uint64_t(0xff)) | R_RISCV_SET_ULEB128;
       },
       false,
       {"dangerous: Mismatched R_RISCV_SET_ULEB128, it must be paired with and applied before "
        "R_RISCV_SUB_ULEB128 0x0"},
       {0x80, 0x80, 0x00}},
      {"SUB addend ignored",
       [](std::vector<Elf_Internal_Rela> &r) { r[1].r_addend = 7; },
       false,
       {},
       {0xac, 0x82, 0x00}},
      {"SUB addend reported when asked",
       [](std::vector<Elf_Internal_Rela> &r) { r[1].r_addend = 7; },
       true,
       {"warning"},
       {0xac, 0x82, 0x00}},
  };
  for (const uleb_case &c : cases) {
    SCOPED_TRACE(c.what);
    reloc_link l(64, zorv_link_output_executable);
    zorv *in = l.assemble(source);
    ASSERT_NE(in, nullptr);
    l.place(in, ".data", 0x12000);
    l.place(in, ".lbl", 0);
    riscv_link_options options{0, uint8_t(c.check_uleb128)};
    l.htab->options = &options;
    bytes data = l.contents(in, ".data");
    auto rels = l.relocs(in, ".data");
    ASSERT_EQ(rels.size(), 2u);
    c.edit(rels);
    message_capture messages;
    ASSERT_EQ(l.relocate(in, ".data", data, rels), 1);
    std::vector<std::string> reports = calls();
    // The warning comes through the library's message handler and not through a link callback. It
    // is compared in full here and then added as one word, so that each case needs a single list
    // of reports.
    if (!messages.messages().empty()) {
      EXPECT_EQ(messages.messages()[0], std::string(in->filename) +
                                            ": warning: R_RISCV_SUB_ULEB128 with non-zero "
                                            "addend, please rebuild by marlix 2.42 or up");
      reports.push_back("warning");
    }
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(bytes(data.begin(), data.begin() + 3), c.field);
  }
}

// ---------------------------------------------------------------------------
// Symbols that do not resolve, and relocations that cannot be applied

TEST(RiscvRelocate, UndefinedSymbolsAndMissingPlaces) {
  if (!have_assembler()) GTEST_SKIP();
  const char *source = R"(
  .text
  lui a0, %hi(var)
  lui a1, %hi(nowhere)
  .data
  .globl var
var:
  .word 0
)";
  struct missing_case {
    const char *what;
    int unresolved_policy; // 1 ignore, 2 report
    bool warn;
    unsigned visibility;
    bool var_placed;
    std::vector<std::string> reports;
  } cases[] = {
      {"reported as an error", 2, false, STV_DEFAULT, true, {"undefined: nowhere error 0x4"}},
      {"reported as a warning", 2, true, STV_DEFAULT, true, {"undefined: nowhere warning 0x4"}},
      {"ignored", 1, false, STV_DEFAULT, true, {}},
      {"hidden is never ignored", 1, false, STV_HIDDEN, true, {"undefined: nowhere error 0x4"}},
      {"a section without a place",
       1,
       false,
       STV_DEFAULT,
       false,
       {"error: qk: unresolvable R_RISCV_HI20 relocation against symbol `var'\n"}},
  };
  for (const missing_case &c : cases) {
    SCOPED_TRACE(c.what);
    reloc_link l(64, zorv_link_output_executable);
    zorv *in = l.assemble(source);
    ASSERT_NE(in, nullptr);
    l.place(in, ".text", 0x10000);
    if (c.var_placed) l.place(in, ".data", 0x12345);
    // The policy and the warning flag are read from the link info by the hook at the time of the
    // reference, so they can be set after the symbols have been entered.
    l.info.unresolved_syms_in_objects = unsigned(c.unresolved_policy);
    l.info.warn_unresolved_syms = c.warn;
    l.entry("nowhere")->other = uint8_t(c.visibility);
    bytes text = l.contents(in, ".text");
    auto rels = l.relocs(in, ".text");
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    EXPECT_EQ(calls(), c.reports);
    // The reference to var in the same section is filled in whatever happens to `nowhere`. In the
    // last case var itself has no place, and the policy of ignoring keeps `nowhere` out of the
    // log.
    if (c.var_placed) EXPECT_EQ(u_imm(word_at(text, 0)), 0x12000);
  }
}

TEST(RiscvRelocate, DiscardedSectionsClearTheField) {
  if (!have_assembler()) GTEST_SKIP();
  const char *source = R"(
  .text
  lui a0, %hi(var)
  lui a1, %hi(other)
  .data
  .globl var
var:
  .word 0
  .section .data.o,"aw"
  .globl other
other:
  .word 0
)";
  reloc_link l(64, zorv_link_output_executable);
  zorv *in = l.assemble(source);
  ASSERT_NE(in, nullptr);
  l.place(in, ".text", 0x10000);
  l.place(in, ".data.o", 0x13000);
  // An output section that is the absolute section while the input section is not absolute marks
  // the input section as discarded. This is not the same as a null output section, which is
  // reported as unresolvable.
  zorv_get_section_by_name(in, ".data")->output_section = zorv_abs_section_ptr;
  bytes text = l.contents(in, ".text");
  text[3] = 0x12; // an immediate left in the field goes
  auto rels = l.relocs(in, ".text");
  ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
  EXPECT_TRUE(calls().empty());
  // 0x537 is lui a0 with an immediate of zero: the opcode and the register stay, and the 0x12 put
  // into the top byte is gone. The relocation becomes R_RISCV_NONE with symbol 0, and the one
  // after it is still applied.
  EXPECT_EQ(word_at(text, 0), 0x00000537u);
  EXPECT_EQ(rels[0].r_info, 0u);
  EXPECT_EQ(rels[0].r_addend, 0);
  EXPECT_EQ(u_imm(word_at(text, 4)), 0x13000);
}

// The little-endian field of `size` bytes at `offset` of `data`.
uint64_t le_field(const bytes &data, size_t offset, unsigned size) {
  // A size other than 1, 2 or 4 is read as eight bytes. The fields in the debugging section are
  // not aligned (a word at 27, a quad at 31), so they are read through the byte-wise getters.
  return size == 1   ? data[offset]
         : size == 2 ? zorv_get_le16(data.data() + offset)
         : size == 4 ? zorv_get_le32(data.data() + offset)
                     : zorv_get_le64(data.data() + offset);
}

// Words in a debugging section (never loaded) against a local label, a
// section symbol and a global of a placed section, and against a local and a
// global of a discarded one: each field as computed by hand.
TEST(RiscvRelocate, WordsInADebuggingSection) {
  if (!have_assembler()) GTEST_SKIP();
  const char *source = R"(
  .section .text.r,"ax"
  .skip 8
r:
  .skip 4
  .globl g
g:
  .skip 4
  .section .text.d,"ax"
  .skip 4
d:
  .globl dg
dg:
  .skip 4
  .section .debug_info,"",@progbits
  .reloc ., R_RISCV_64, r + 4
  .quad 0x5555
  .reloc ., R_RISCV_32, r + 4
  .word 0x5555
  .reloc ., R_RISCV_ADD32, r
  .word 100
  .reloc ., R_RISCV_SUB32, g
  .word 0x20000
  .reloc ., R_RISCV_ADD16, r + 1
  .half 2
  .reloc ., R_RISCV_SUB6, r
  .byte 0xc5
  .reloc ., R_RISCV_SET6, r + 1
  .byte 0xc0
  .reloc ., R_RISCV_SET8, g
  .byte 0
  .reloc ., R_RISCV_SET16, r
  .half 0
  .reloc ., R_RISCV_SET32, g + 1
  .word 0
  .reloc ., R_RISCV_SUB64, r
  .quad 0x20000
  .reloc ., R_RISCV_ADD8, g
  .byte 0xf0
  .reloc ., R_RISCV_SUB8, r + 2
  .byte 0x40
  .word .text.r + 18
  .reloc ., R_RISCV_64, d + 4
  .quad 0x5555
  .reloc ., R_RISCV_ADD32, dg
  .word 7
  .reloc ., R_RISCV_SET8, d
  .byte 0x77
  .word .text.d + 8
)";
  // .text.r at 0x10020 (0x20 into its output section): r is 0x10028 and g
  // 0x1002c.
  struct field {
    // One entry for each relocation, in order of offset, so fields[i] and rels[i] belong together.
    // The offsets follow from the sizes: the quad at 0, words from 8, a half at 20, bytes from 22,
    // and so on to the last word at 58, which ends at 62.
    size_t offset;
    unsigned size;
    uint64_t value;
    // A dropped relocation has its field cleared whatever was there: the 0x5555, 7 and 0x77 in the
    // source do not survive.
    bool dropped; // the relocation itself becomes R_RISCV_NONE
  } const fields[] = {
      {0, 8, 0x1002c, false},            // R_RISCV_64
      {8, 4, 0x1002c, false},            // R_RISCV_32
      {12, 4, 100 + 0x10028, false},     // ADD32
      {16, 4, 0x20000 - 0x1002c, false}, // SUB32 of a global
      {20, 2, 0x002b, false},            // ADD16: 2 + 0x10029, cut to 16 bits
      {22, 1, 0xdd, false},              // SUB6: top bits kept, (5 - 0x28) & 0x3f
      {23, 1, 0xe9, false},              // SET6: 0xc0 kept, 0x29 & 0x3f
      {24, 1, 0x2c, false},              // SET8 of a global
      {25, 2, 0x0028, false},            // SET16
      {27, 4, 0x1002d, false},           // SET32
      {31, 8, 0x20000 - 0x10028, false}, // SUB64
      {39, 1, 0x1c, false},              // ADD8: (0xf0 + 0x2c) & 0xff
      {40, 1, 0x16, false},              // SUB8: (0x40 - 0x1002a) & 0xff
      {41, 4, 0x10032, false},           // a section symbol and its addend
      {45, 8, 0, true},                  // R_RISCV_64 into a discarded section
      {53, 4, 0, true},                  // ADD32 of a global there
      {57, 1, 0, true},                  // SET8
      {58, 4, 0, true},                  // a section symbol there
  };
  for (unsigned arch : {64u, 32u}) {
    SCOPED_TRACE(arch);
    reloc_link l(arch, zorv_link_output_executable);
    zorv *in = l.assemble(source);
    ASSERT_NE(in, nullptr);
    asection *debug = l.place(in, ".debug_info", 0);
    // Without SEC_ALLOC the section is not loaded, which is what makes this test different from
    // the ones that relocate .data: no dynamic record can come into question.
    ASSERT_EQ(debug->flags & SEC_ALLOC, 0u);
    l.place(in, ".text.r", 0x10020, 0x20);
    zorv_get_section_by_name(in, ".text.d")->output_section = zorv_abs_section_ptr;
    bytes data = l.contents(in, ".debug_info");
    ASSERT_EQ(data.size(), 62u);
    auto rels = l.relocs(in, ".debug_info");
    ASSERT_EQ(rels.size(), std::size(fields));
    // Entries 13 and 17 are meant to exercise section symbols, so the test first makes sure that
    // the assembler used them. Entry 13 is then 0x10020 + 18 = 0x10032.
    for (size_t i : {size_t(13), size_t(17)})
      EXPECT_EQ(r_sym_of(arch, rels[i].r_info), l.symbol(in, i == 13 ? ".text.r" : ".text.d"));
    ASSERT_EQ(l.relocate(in, ".debug_info", data, rels), 1);
    EXPECT_TRUE(calls().empty());
    for (size_t i = 0; i < std::size(fields); i++) {
      const field &f = fields[i];
      SCOPED_TRACE(f.offset);
      uint64_t got = le_field(data, f.offset, f.size);
      // A shift by 64 is undefined, so eight-byte fields get their mask apart. Smaller ones are
      // cut to their size.
      uint64_t mask = f.size == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * f.size)) - 1;
      EXPECT_EQ(got, f.value & mask);
      EXPECT_EQ(rels[i].r_offset, f.offset);
      EXPECT_EQ(rels[i].r_info == 0, f.dropped);
    }
  }
}

// Fields against a discarded section are cleared; in a range list they keep
// their low bit, since a pair of zeros would end the list there.
TEST(RiscvRelocate, DiscardedFieldsInRangeLists) {
  if (!have_assembler()) GTEST_SKIP();
  const char *body = R"(
  .section .text.d,"ax"
  .skip 4
d:
  .skip 4
  .section SECTION,"",@progbits
  .reloc ., R_RISCV_64, d
  .quad 0x5555
  .reloc ., R_RISCV_32, d + 2
  .word 0x5555
  .reloc ., R_RISCV_ADD16, d
  .half 0x1234
  .reloc ., R_RISCV_SET6, d
  .byte 0xc5
  .reloc ., R_RISCV_SET8, d
  .byte 0x77
)";
  struct field {
    size_t offset;
    unsigned size;
    // SET6 owns only six bits, so clearing 0xc5 leaves the upper two, 0xc0. The other fields are
    // cleared as a whole.
    uint64_t cleared;  // in .debug_info
    // The same fields with bit 0 set: 1 where the field is cleared to zero, and 0xc1 for the
    // six-bit one.
    uint64_t in_range; // in .debug_ranges
  } const fields[] = {
      {0, 8, 0, 1}, {8, 4, 0, 1}, {12, 2, 0, 1}, {14, 1, 0xc0, 0xc1}, {15, 1, 0, 1},
  };
  for (const char *name : {".debug_info", ".debug_ranges"}) {
    const bool range_list = strcmp(name, ".debug_ranges") == 0;
    std::string source = body;
    // The one body serves both sections, with the placeholder replaced before assembly. The search
    // is case-sensitive, so it passes over the ".section" directives.
    source.replace(source.find("SECTION"), 7, name);
    for (unsigned arch : {64u, 32u}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(arch));
      reloc_link l(arch, zorv_link_output_executable);
      zorv *in = l.assemble(source.c_str());
      ASSERT_NE(in, nullptr);
      l.place(in, name, 0);
      zorv_get_section_by_name(in, ".text.d")->output_section = zorv_abs_section_ptr;
      bytes data = l.contents(in, name);
      ASSERT_EQ(data.size(), 16u);
      auto rels = l.relocs(in, name);
      ASSERT_EQ(rels.size(), std::size(fields));
      ASSERT_EQ(l.relocate(in, name, data, rels), 1);
      EXPECT_TRUE(calls().empty());
      for (size_t i = 0; i < std::size(fields); i++) {
        const field &f = fields[i];
        SCOPED_TRACE(f.offset);
        uint64_t got = le_field(data, f.offset, f.size);
        EXPECT_EQ(got, range_list ? f.in_range : f.cleared);
        EXPECT_EQ(rels[i].r_info, 0u);
      }
    }
  }
}

TEST(RiscvRelocate, FieldsOutsideTheSection) {
  if (!have_assembler()) GTEST_SKIP();
  struct range_case {
    const char *what;
    unsigned index; // the relocation moved past the end
  } cases[] = {{"a plain field", 0},
               {"a call's jalr", 1},
               {"a pcrel high part", 2},
               {"a pending low part", 3}};
  const char *source = R"(
  .text
  lui a0, %hi(var)
  .weak missing
  call missing
.Lhi:
  auipc a1, %pcrel_hi(var)
  addi a1, a1, %pcrel_lo(.Lhi)
  .data
  .globl var
var:
  .word 0
)";
  for (const range_case &c : cases) {
    SCOPED_TRACE(c.what);
    reloc_link l(64, zorv_link_output_executable);
    zorv *in = l.assemble(source);
    ASSERT_NE(in, nullptr);
    l.place(in, ".text", 0x10000);
    l.place(in, ".data", 0x12345);
    bytes text = l.contents(in, ".text");
    auto rels = l.relocs(in, ".text");
    // Five instructions but four relocations, because the call is one relocation over two
    // instructions. The text is 20 bytes: an offset of 18 leaves a four-byte field half outside.
    // The call moved to 16 has its auipc inside and its jalr at 20, outside. Its target is an
    // undefined weak symbol, a case in which the jalr is rewritten.
    ASSERT_EQ(rels.size(), 4u);
    // The call's pair is cut so that only its jalr lies outside.
    rels[c.index].r_offset = c.index == 1 ? text.size() - 4 : text.size() - 2;
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0], "error: qk: internal error: out of range error\n");
  }
}

TEST(RiscvRelocate, InputsTheHookCannotProcess) {
  if (!have_assembler()) GTEST_SKIP();
  reloc_link l(64, zorv_link_output_executable);
  zorv *in = l.assemble(code_source);
  ASSERT_NE(in, nullptr);
  l.place(in, ".text", 0x10000);
  l.place(in, ".text.b", 0x10800);
  l.place(in, ".data", 0x12345);
  bytes text = l.contents(in, ".text");
  auto rels = l.relocs(in, ".text");

  // A symbol number past the symbol table.
  auto bad = rels;
  // The whole call fails here, with the error set, where a bad value for a good symbol only leads
  // to a report. The symbol number comes from the file and is checked before it is used as an
  // index.
  bad[0].r_info = l.r_info(1000, R_RISCV_HI20);
  message_capture messages;
  // The library's error is global and stays set, so it is cleared first. Otherwise a value left by
  // an earlier call could satisfy the check.
  zorv_clear_error();
  EXPECT_EQ(l.relocate(in, ".text", text, bad), 0);
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);

  // A type without a record is skipped after its message; the rest goes on.
  messages.clear();
  auto unknown = rels;
  // The low 32 bits are the type in ELF64, so the symbol stays the same and only the type becomes
  // unknown.
  unknown[0].r_info = (unknown[0].r_info & ~uint64_t(0xffffffff)) | 0x99;
  bytes fresh = l.contents(in, ".text");
  EXPECT_EQ(l.relocate(in, ".text", fresh, unknown), 1);
  ASSERT_EQ(messages.messages().size(), 1u);
  EXPECT_NE(messages.messages()[0].find("unsupported relocation type 0x99"), std::string::npos);
  // The lui keeps its zero immediate, while the addi behind it is filled with 0x345. This differs
  // from an overflow, which ends the section.
  EXPECT_EQ(u_imm(word_at(fresh, 0)), 0);
  EXPECT_EQ(i_imm(word_at(fresh, 4)), 0x345);

  // A global reference from a file without global symbols.
  elf_tdata(in)->sym_hashes = nullptr;
  // This has to be the last part of the test: with sym_hashes gone, the input can no longer be
  // used for references to globals. The unedited `rels` are passed, so the lost array is the only
  // cause of the failure.
  bytes again = l.contents(in, ".text");
  EXPECT_EQ(l.relocate(in, ".text", again, rels), 0);
}

// ---------------------------------------------------------------------------
// Indirect functions

const char *const ifunc_source = R"(
  .text
.Lgot:
  auipc a0, %got_pcrel_hi(ifn)
  ld a0, %pcrel_lo(.Lgot)(a0)
  call ifn
  .data
  .quad ifn
  .section .text.r,"ax"
  .globl ifn
  .type ifn, @gnu_indirect_function
ifn:
  ret
)";

// Where the address of an indirect function comes from: its PLT entry, or
// an IRELATIVE (or symbolic) record that the run-time linker resolves.
TEST(RiscvRelocate, IndirectFunctionAddressesInData) {
  if (!have_assembler()) GTEST_SKIP();
  // The values are indexes into records[] below, where entry 0 is null. The loop over the record
  // sections starts at rela_iplt for that reason.
  enum record_place { none, rela_iplt, rela_ifunc, rela_got };
  struct ifunc_case {
    const char *what;
    zorv_link_output_type type;
    bool has_plt; // a ".plt" (dynamic link), else ".iplt"
    zorv_vma plt_offset;
    // Set when something other than the GOT refers to the function. In the PIE case this makes the
    // data word get a record although the function has a PLT entry, while the exported function
    // with the flag off stores its PLT address, 0x11030.
    bool non_got_reference;
    int64_t dynsym_index;
    uint64_t field; // what the data word holds afterwards
    record_place place;
    unsigned record_type;
    unsigned long record_sym;
    // 0x10800 is the resolver itself, which an IRELATIVE record tells the run-time linker to call.
    // 0x11030 is the PLT entry, which a RELATIVE record only moves by the load base.
    int64_t record_addend;
    bool pointer_equality = false; // code takes the address too
  } cases[] = {
      {"static, through .iplt", zorv_link_output_executable, false, 0x10, false, -1, 0x11010, none,
       0, 0, 0},
      {"static, no PLT entry", zorv_link_output_executable, false, ~zorv_vma(0), false, -1, 0,
       rela_iplt, R_RISCV_IRELATIVE, 0, 0x10800},
      {"dynamic executable, no PLT entry", zorv_link_output_executable, true, ~zorv_vma(0), false,
       -1, 0, rela_got, R_RISCV_IRELATIVE, 0, 0x10800},
      {"PIE with a data reference", zorv_link_output_pie, true, 0x30, true, 2, 0, rela_ifunc,
       R_RISCV_IRELATIVE, 0, 0x10800},
      // The code's address is the PLT entry: the stored one must be too.
      {"PIE, address also taken by code", zorv_link_output_pie, true, 0x30, true, -1, 0, rela_ifunc,
       R_RISCV_RELATIVE, 0, 0x11030, true},
      {"shared, hidden, address also taken by code", zorv_link_output_shared, true, 0x30, true, -1,
       0, rela_ifunc, R_RISCV_RELATIVE, 0, 0x11030, true},
      {"shared, exported", zorv_link_output_shared, true, ~zorv_vma(0), false, 6, 0, rela_ifunc,
       R_RISCV_64, 6, 0},
      {"shared, through .plt", zorv_link_output_shared, true, 0x30, false, 6, 0x11030, none, 0, 0,
       0},
  };
  for (const ifunc_case &c : cases) {
    SCOPED_TRACE(c.what);
    reloc_link l(64, c.type);
    zorv *in = l.assemble(ifunc_source);
    ASSERT_NE(in, nullptr);
    l.place(in, ".data", 0x12000);
    l.place(in, ".text.r", 0x10800);
    asection *plt = l.linker_section(c.has_plt ? ".plt" : ".iplt", 0x11000, 0x40);
    (c.has_plt ? l.htab->elf.splt : l.htab->elf.iplt) = plt;
    asection *records[4] = {nullptr, l.linker_section(".rela.iplt", 0x11800, 48),
                            l.linker_section(".rela.ifunc", 0x11900, 48),
                            l.linker_section(".rela.got", 0x11a00, 48)};
    l.htab->elf.irelplt = records[rela_iplt];
    l.htab->elf.irelifunc = records[rela_ifunc];
    l.htab->elf.srelgot = records[rela_got];
    // .rela.iplt has room for two records of 24 bytes and is filled downwards. The index names the
    // next free slot, 1, so the record is written at byte 24 and the index becomes 0.
    l.htab->iplt_tail_index = 1;
    elf_link_hash_entry *h = l.entry("ifn");
    ASSERT_EQ(h->type, STT_GNU_IFUNC);
    h->plt.offset = c.plt_offset;
    h->non_got_reference = c.non_got_reference;
    h->dynsym_index = c.dynsym_index;
    h->pointer_equality_needed = c.pointer_equality;

    bytes data = l.contents(in, ".data");
    auto rels = l.relocs(in, ".data");
    ASSERT_EQ(l.relocate(in, ".data", data, rels), 1);
    EXPECT_EQ(zorv_get_le64(data.data()), c.field);
    std::vector<std::string> reports = calls();
    // An IRELATIVE record comes with a line in the link map that names the function and its file.
    // The other outcomes print nothing.
    bool local = c.record_type == R_RISCV_IRELATIVE;
    if (local) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0],
                "map: Local IFUNC function `ifn' in " + std::string(in->filename) + "\n");
    } else {
      EXPECT_TRUE(reports.empty());
    }
    for (int p = rela_iplt; p <= rela_got; p++) {
      SCOPED_TRACE(records[p]->name);
      if (p != c.place) {
        EXPECT_EQ(records[p]->reloc_count, 0u);
        // The count and the raw bytes are both checked, so a record written without being counted
        // would be noticed too.
        EXPECT_EQ(std::count(records[p]->contents, records[p]->contents + 48, 0), 48);
        continue;
      }
      Elf_Internal_Rela rec;
      // ".rela.iplt" is filled from its end (slot 1 of 2 here).
      zorv_byte *at = records[p]->contents + (p == rela_iplt ? 24 : 0);
      get_elf_backend_data(l.output)->s->swap_reloca_in(l.output, at, &rec);
      EXPECT_EQ(rec.r_offset, 0x12000u);
      EXPECT_EQ(r_type_of(64, rec.r_info), c.record_type);
      EXPECT_EQ(r_sym_of(64, rec.r_info), c.record_sym);
      EXPECT_EQ(rec.r_addend, c.record_addend);
      if (p == rela_iplt) EXPECT_EQ(l.htab->iplt_tail_index, 0u);
    }
  }
}

// Code reaches an indirect function through its PLT entry; a GOT reference
// uses the entry's own GOT slot when the function has no other.
TEST(RiscvRelocate, IndirectFunctionCallsAndGotReferences) {
  if (!have_assembler()) GTEST_SKIP();
  struct ifunc_code_case {
    const char *what;
    bool has_plt;
    zorv_vma plt_offset;
    zorv_vma got_offset;
    // Without a GOT slot of its own, the function's PLT entry decides. Entry 0x10 of .iplt, which
    // has no header, is number 1 and uses the word at 8. Entry 0x30 of .plt is also number 1,
    // after a 32-byte header, and .got.plt has two reserved words in front, so its word is at 24.
    zorv_vma slot;     // the GOT slot the code loads from
    // A slot borrowed from the PLT entry is written with the PLT address, so that code loading it
    // gets the same address as a call uses. The function's own GOT slot is left at zero by this
    // call.
    bool slot_written; // with the function's PLT address
  } cases[] = {
      {".iplt entry 1, its .igot.plt slot", false, 0x10, ~zorv_vma(0), 0x13008, true},
      {".plt entry 1, its .got.plt slot", true, 0x30, ~zorv_vma(0), 0x14018, true},
      {"a GOT slot of its own", false, 0x10, 0x10, 0x12010, false},
  };
  for (const ifunc_code_case &c : cases) {
    SCOPED_TRACE(c.what);
    reloc_link l(64, zorv_link_output_executable);
    zorv *in = l.assemble(ifunc_source);
    ASSERT_NE(in, nullptr);
    l.place(in, ".text", 0x10000);
    l.place(in, ".text.r", 0x10800);
    asection *plt = l.linker_section(c.has_plt ? ".plt" : ".iplt", 0x11000, 0x40);
    (c.has_plt ? l.htab->elf.splt : l.htab->elf.iplt) = plt;
    l.htab->elf.sgot = l.linker_section(".got", 0x12000, 0x20);
    l.htab->elf.igotplt = l.linker_section(".igot.plt", 0x13000, 0x20);
    l.htab->elf.sgotplt = l.linker_section(".got.plt", 0x14000, 0x20);
    elf_link_hash_entry *h = l.entry("ifn");
    h->plt.offset = c.plt_offset;
    h->got.offset = c.got_offset;
    bytes text = l.contents(in, ".text");
    auto rels = l.relocs(in, ".text");
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(pair_target(text, 0x10000, 0, 4), c.slot);
    EXPECT_EQ(pair_target(text, 0x10008, 8, 12), 0x11000 + c.plt_offset);
    asection *slots = c.slot >= 0x14000   ? l.htab->elf.sgotplt
                      : c.slot >= 0x13000 ? l.htab->elf.igotplt
                                          : l.htab->elf.sgot;
    // The slot sections start at multiples of 0x1000, so the low twelve bits of the address are
    // the offset in the contents.
    EXPECT_EQ(zorv_get_le64(slots->contents + (c.slot & 0xfff)),
              c.slot_written ? 0x11000 + c.plt_offset : 0u);
  }
}

TEST(RiscvRelocate, IndirectFunctionDataWithAnAddend) {
  if (!have_assembler()) GTEST_SKIP();
  reloc_link l(64, zorv_link_output_executable);
  zorv *in = l.assemble(ifunc_source);
  ASSERT_NE(in, nullptr);
  l.place(in, ".data", 0x12000);
  l.place(in, ".text.r", 0x10800);
  l.htab->elf.iplt = l.linker_section(".iplt", 0x11000, 0x40);
  l.entry("ifn")->plt.offset = 0x10;
  bytes data = l.contents(in, ".data");
  auto rels = l.relocs(in, ".data");
  // The word is replaced by what a resolver returns or by a PLT address, so there is no place for
  // an addend. This ends the call with an error and a message from the library, not with a
  // callback.
  rels[0].r_addend = 4;
  message_capture messages;
  zorv_clear_error();
  EXPECT_EQ(l.relocate(in, ".data", data, rels), 0);
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  ASSERT_EQ(messages.messages().size(), 1u);
  EXPECT_EQ(
      messages.messages()[0],
      std::string(in->filename) +
          ": relocation R_RISCV_64 against STT_GNU_IFUNC symbol `ifn' has non-zero addend: 4");
}

TEST(RiscvRelocate, IndirectFunctionReferencesWithoutAPltEntry) {
  if (!have_assembler()) GTEST_SKIP();
  const char *source = R"(
  .text
  jal ra, ifn
  .section .text.r,"ax"
  .globl ifn
  .type ifn, @gnu_indirect_function
ifn:
  ret
)";
  // A .iplt exists, but enter_symbols left the function without an entry in it. A direct jump
  // cannot wait for a resolver, so there is no address to give it, and the hook returns 0.
  reloc_link l(64, zorv_link_output_executable);
  zorv *in = l.assemble(source);
  ASSERT_NE(in, nullptr);
  l.place(in, ".text", 0x10000);
  l.place(in, ".text.r", 0x10800);
  l.htab->elf.iplt = l.linker_section(".iplt", 0x11000, 0x40);
  bytes text = l.contents(in, ".text");
  auto rels = l.relocs(in, ".text");
  message_capture messages;
  zorv_clear_error();
  EXPECT_EQ(l.relocate(in, ".text", text, rels), 0);
  EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
  ASSERT_EQ(messages.messages().size(), 1u);
  EXPECT_EQ(messages.messages()[0],
            std::string(in->filename) +
                ": relocation R_RISCV_JAL against STT_GNU_IFUNC symbol `ifn' isn't supported");
}

// A word against an indirect function whose place in the output section
// editing cannot give (removed, or to be relocated in place) has no record
// to take the resolver's answer: the relocation is refused. The link does
// not stop, and nothing is written. A .ctors word copied back to front
// gives both places when its offset lies inside the last slot.
TEST(RiscvRelocate, IndirectFunctionWordsWithoutAPlace) {
  if (!have_assembler()) GTEST_SKIP();
  struct place_case {
    const char *what;
    zorv_link_output_type type;
    // In an 8-byte section copied back to front, the word at offset x lands at 8 - 8 - x. Offset 1
    // gives -1 and offset 2 gives -2, which are the two values that stand for a removed word and
    // for one relocated in place.
    zorv_vma offset; // of the word in the reversed 8-byte section
  } cases[] = {
      {"static, the word removed", zorv_link_output_executable, 1},
      {"static, the word relocated in place", zorv_link_output_executable, 2},
      {"PIE, the word removed", zorv_link_output_pie, 1},
      {"PIE, the word relocated in place", zorv_link_output_pie, 2},
  };
  for (const place_case &c : cases) {
    SCOPED_TRACE(c.what);
    reloc_link l(64, c.type);
    zorv *in = l.assemble(ifunc_source);
    ASSERT_NE(in, nullptr);
    asection *data_section = l.place(in, ".data", 0x12000);
    data_section->flags |= SEC_ELF_REVERSE_COPY;
    l.place(in, ".text.r", 0x10800);
    l.htab->elf.iplt = l.linker_section(".iplt", 0x11000, 0x40);
    asection *records[] = {l.linker_section(".rela.iplt", 0x11800, 48),
                           l.linker_section(".rela.ifunc", 0x11900, 48)};
    l.htab->elf.irelplt = records[0];
    l.htab->elf.irelifunc = records[1];
    l.htab->iplt_tail_index = 1;
    elf_link_hash_entry *h = l.entry("ifn");
    // No PLT entry, and a reference from outside the GOT: each case would normally end in an
    // IRELATIVE record, in .rela.iplt for the executable and in .rela.ifunc for the PIE. Both
    // sections are provided, and both have to stay untouched.
    h->plt.offset = ~zorv_vma(0);
    h->non_got_reference = 1;
    bytes data = l.contents(in, ".data");
    bytes before = data;
    auto rels = l.relocs(in, ".data");
    ASSERT_EQ(rels.size(), 1u);
    rels[0].r_offset = c.offset;
    message_capture messages;
    zorv_clear_error();
    EXPECT_EQ(l.relocate(in, ".data", data, rels), 0);
    EXPECT_EQ(zorv_get_error(), zorv_error_bad_value);
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0],
              std::string(in->filename) +
                  ": relocation R_RISCV_64 against STT_GNU_IFUNC symbol `ifn' isn't supported");
    EXPECT_EQ(data, before);
    for (asection *r : records) {
      EXPECT_EQ(r->reloc_count, 0u);
      EXPECT_EQ(std::count(r->contents, r->contents + 48, 0), 48);
    }
  }
}

} // namespace

namespace {

// In a relocatable link, a debugging section drops its relocations against
// discarded code as long as its output keeps at least one; the others become
// R_RISCV_NONE. Nothing else is relocated.
TEST(RiscvRelocate, RelocatableLinkDropsDebugRelocationsAgainstDiscardedSections) {
  if (!have_assembler()) GTEST_SKIP();
  const char *source = R"(
  .data
  .globl var
var:
  .word 0
  .section .data.o,"aw"
  .globl other
other:
  .word 0
  .section .debug_info,"",@progbits
  .quad var
  .quad other
  .quad var
)";
  reloc_link l(64, zorv_link_output_relocatable);
  zorv *in = l.assemble(source);
  ASSERT_NE(in, nullptr);
  asection *debug = l.place(in, ".debug_info", 0);
  ASSERT_NE(debug->flags & SEC_DEBUGGING, 0u);
  l.place(in, ".data.o", 0);
  zorv_get_section_by_name(in, ".data")->output_section = zorv_abs_section_ptr;
  // The output section's relocations: room for two records so far.
  Elf_Internal_Shdr out_hdr{};
  out_hdr.sh_entsize = 24;
  // The first relocation against .data is dropped because the output holds two records and keeps
  // one without it. When the third is reached, only one is left, so that relocation stays in place
  // as R_RISCV_NONE.
  out_hdr.sh_size = 48;
  elf_section_data out_data{};
  out_data.rela.hdr = &out_hdr;
  debug->output_section->format_data = &out_data;
  Elf_Internal_Shdr *in_hdr = _zorv_elf_single_reloc_header(debug);
  ASSERT_NE(in_hdr, nullptr);
  ASSERT_EQ(in_hdr->sh_size, 72u);

  // Filled with ones so that a field the hook cleared can be told from one it left alone. The
  // bytes in the file are zeros and would not show the difference.
  bytes data(24, 0xff);
  auto rels = l.relocs(in, ".debug_info");
  ASSERT_EQ(rels.size(), 3u);
  // Saved beforehand, because dropping an entry moves the later ones down in the same array.
  Elf_Internal_Rela to_other = rels[1];
  ASSERT_EQ(l.relocate(in, ".debug_info", data, rels), 1);
  EXPECT_TRUE(calls().empty());
  // The hook lowers the section's count and both headers by one record of 24 bytes: the output
  // from 48 to 24, the input from 72 to 48. `rels` still has three elements, of which the first
  // two count.
  EXPECT_EQ(debug->reloc_count, 2u);
  EXPECT_EQ(out_hdr.sh_size, 24u);
  EXPECT_EQ(in_hdr->sh_size, 48u);
  EXPECT_EQ(rels[0].r_info, to_other.r_info);
  EXPECT_EQ(rels[0].r_offset, 8u);
  EXPECT_EQ(rels[1].r_info, 0u) << "the last one stays as R_RISCV_NONE";
  EXPECT_EQ(rels[1].r_offset, 16u);
  // The discarded fields are cleared; the kept one is left for the final link.
  EXPECT_EQ(zorv_get_le64(data.data()), 0u);
  EXPECT_EQ(zorv_get_le64(data.data() + 8), ~uint64_t(0));
  EXPECT_EQ(zorv_get_le64(data.data() + 16), 0u);
}

} // namespace

namespace {

// Code compiled by clang-19: after relocation, every reference in the code
// decodes to its symbol's address plus the addend, whatever form the
// compiler chose (absolute or pc-relative pairs, calls, jumps, branches).
TEST(RiscvRelocate, CompiledCodeReachesEverySymbol) {
  if (!have_tool("clang-19")) GTEST_SKIP() << "clang-19 not installed";
  const char *source = R"(
int counter;
static int table[4] = {1, 2, 3, 4};
extern int far_away(int);
__attribute__((noinline)) int helper(int x) { return x + table[x & 3]; }
int entry(int n) {
  int s = 0;
  for (int i = 0; i < n; i++) {
    s += helper(i);
    counter++;
  }
  return s + far_away(s);
}
const char *message(void) { return "hello"; }
int far_away(int x) { return x * 3 + counter; }
)";
  // medany makes the compiler use pc-relative pairs and medlow absolute ones, so the four cases
  // together cover both forms on both architectures.
  struct compile_case {
    unsigned arch;
    const char *flags;
  } cases[] = {
      {64, "--target=riscv64-linux-gnu -O1 -mno-relax -fno-pic -mcmodel=medany"},
      {64, "--target=riscv64-linux-gnu -O1 -mno-relax -fno-pic -mcmodel=medlow"},
      {32, "--target=riscv32-unknown-elf -march=rv32imac -O1 -mno-relax -mcmodel=medany"},
      {32, "--target=riscv32-unknown-elf -march=rv32imac -O1 -mno-relax -mcmodel=medlow"},
  };
  for (const compile_case &c : cases) {
    SCOPED_TRACE(c.flags);
    reloc_link l(c.arch, zorv_link_output_executable);
    std::string src = l.dir.write("prog.c", source);
    std::string obj = l.dir.path("prog.o");
    // -ffunction-sections gives each function a section of its own, so calls between them cross
    // sections and keep their relocations.
    command_result r = run(std::string("clang-19 ") + c.flags + " -ffunction-sections -c " + src +
                           " -o " + obj + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    zorv *in = l.add_object(obj);
    ASSERT_NE(in, nullptr);

    // Every allocated section in turn, from 0x10000 up.
    zorv_vma address = 0x10000;
    for (asection *s = in->sections; s != nullptr; s = s->next) {
      if ((s->flags & SEC_ALLOC) == 0) continue;
      // Rounds up to the section's alignment: 0x10045 with an alignment of 4 becomes 0x10048. The
      // gap of 0x40 after each section keeps addresses apart, so a reference that lands in the
      // wrong section does not match by chance.
      zorv_vma align = zorv_vma(1) << s->alignment_power;
      address = (address + align - 1) & ~(align - 1);
      l.place(in, s->name, address);
      address += s->size + 0x40;
    }

    // Symbol addresses, by number.
    Elf_Internal_Shdr *hdr = &elf_tdata(in)->symtab_hdr;
    size_t count = hdr->sh_size / hdr->sh_entsize;
    Elf_Internal_Sym *syms = zorv_elf_get_elf_syms(in, hdr, count, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(syms, nullptr);
    // Computed from the file's own symbol table and the layout above, without the link hash table,
    // so the expected addresses do not depend on what the hook uses.
    std::vector<zorv_vma> sym_address(count, 0);
    for (size_t i = 0; i < count; i++) {
      uint32_t shndx = syms[i].st_shndx;
      if (shndx == SHN_UNDEF) continue;
      if (shndx == SHN_ABS) {
        sym_address[i] = syms[i].st_value;
        continue;
      }
      asection *sec = zorv_elf_index_to_section(in, shndx);
      ASSERT_NE(sec, nullptr);
      if (sec->output_section == nullptr) continue; // not loaded: nothing refers to it
      sym_address[i] = sec->output_section->vma + sec->output_offset + syms[i].st_value;
    }
    free(syms);

    size_t checked = 0;
    for (asection *s = in->sections; s != nullptr; s = s->next) {
      if (s->reloc_count == 0 || s->output_section == nullptr) continue;
      SCOPED_TRACE(s->name);
      bytes data = l.contents(in, s->name);
      auto rels = l.relocs(in, s->name);
      // The hook may rewrite relocations as it works, as the lui conversion does, so the checks go
      // by an untouched copy.
      auto original = rels;
      ASSERT_EQ(l.relocate(in, s->name, data, rels), 1);
      EXPECT_TRUE(calls().empty()) << calls().front();
      // Sections without code are relocated, and have to do so without a report, but only
      // instructions are decoded below.
      if ((s->flags & SEC_CODE) == 0) continue;
      zorv_vma base = s->output_section->vma + s->output_offset;
      for (const Elf_Internal_Rela &rel : original) {
        unsigned type = r_type_of(c.arch, rel.r_info);
        zorv_vma target = sym_address[r_sym_of(c.arch, rel.r_info)] + zorv_vma(rel.r_addend);
        zorv_vma pc = base + rel.r_offset;
        uint32_t w = word_at(data, rel.r_offset);
        // RV32 addresses wrap at 32 bits, while the decoded immediates are sign-extended to 64, so
        // both sides are cut before they are compared.
        zorv_vma mask = c.arch == 64 ? ~zorv_vma(0) : 0xffffffff;
        SCOPED_TRACE(std::to_string(type) + " at " + hex(rel.r_offset));
        switch (type) {
        case R_RISCV_CALL:
        case R_RISCV_CALL_PLT:
          EXPECT_EQ(pair_target(data, pc, rel.r_offset, rel.r_offset + 4) & mask, target & mask);
          break;
        case R_RISCV_JAL:
          EXPECT_EQ((pc + j_imm(w)) & mask, target & mask);
          break;
        case R_RISCV_BRANCH:
          EXPECT_EQ((pc + b_imm(w)) & mask, target & mask);
          break;
        case R_RISCV_HI20:
          // The high part is rounded to make up for a signed low part: for an address ending in
          // 0x800 or more it is one page higher, and the low part is negative. The two halves are
          // checked apart because the compiler may place them apart.
          EXPECT_EQ(zorv_vma(u_imm(w)) & mask, riscv_const_high_part(target) & mask);
          break;
        case R_RISCV_LO12_I:
          // The low twelve bits as a signed number: 0x345 stays as it is and 0x900 becomes -0x700.
          EXPECT_EQ(i_imm(w), riscv_sign_extend(target, 12));
          break;
        case R_RISCV_LO12_S:
          EXPECT_EQ(s_imm(w), riscv_sign_extend(target, 12));
          break;
        case R_RISCV_PCREL_HI20:
          // Checked with its low parts, which name this instruction.
          break;
        case R_RISCV_PCREL_LO12_I:
        case R_RISCV_PCREL_LO12_S: {
          // `target` is the auipc; find what it was aimed at.
          const Elf_Internal_Rela *hi = nullptr;
          // The low part's symbol is the label of its auipc, so the high relocation is found by
          // address. Its own symbol and addend then tell where the pair has to point.
          for (const Elf_Internal_Rela &h : original)
            if (base + h.r_offset == target && r_type_of(c.arch, h.r_info) == R_RISCV_PCREL_HI20)
              hi = &h;
          ASSERT_NE(hi, nullptr);
          zorv_vma aim = sym_address[r_sym_of(c.arch, hi->r_info)] + zorv_vma(hi->r_addend);
          bool store = type == R_RISCV_PCREL_LO12_S;
          EXPECT_EQ(pair_target(data, target, hi->r_offset, rel.r_offset, store) & mask,
                    aim & mask);
          break;
        }
        case R_RISCV_RELAX:
          break;
        default:
          ADD_FAILURE() << "a type this test does not decode: " << type;
        }
        ++checked;
      }
    }
    // A guard against a test that passes without having decoded anything, for instance if the
    // compiler inlined the calls.
    EXPECT_GE(checked, 6u);
  }
}

} // namespace

namespace {

// A GOT reference to a symbol that sizing gave no slot is an inconsistency
// of the link: it is reported and nothing is written anywhere. So is a TLS
// slot that sizing reserved while no .rela.got was made for its records:
// the link does not stop.
TEST(RiscvRelocate, GotReferencesWithoutASlot) {
  if (!have_assembler()) GTEST_SKIP();
  const char *source = R"(
  .text
.Lhi:
  auipc a0, %got_pcrel_hi(var)
  ld a0, %pcrel_lo(.Lhi)(a0)
.Ltls:
  auipc a1, %tls_gd_pcrel_hi(tvar)
  addi a1, a1, %pcrel_lo(.Ltls)
.Llocal:
  auipc a2, %got_pcrel_hi(lvar)
  ld a2, %pcrel_lo(.Llocal)(a2)
  .data
  .globl var
var:
  .word 0
lvar:
  .word 0
  .section .tdata,"awT"
  .globl tvar
tvar:
  .word 0
)";
  struct slot_case {
    const char *what;
    // The relocations come in pairs of high and low: 0 is the reference to var, 2 the one to tvar
    // and 4 the one to lvar. None of them has a slot at first, so the case under test has to come
    // before the others to be the one reported.
    unsigned first;               // the relocation moved to the front
    unsigned char tls_kind;       // of the TLS variable's slot
    bool reserved_without_relgot; // the TLS slot is at 8, and no .rela.got
  } cases[] = {{"a global GOT slot", 0, GOT_TLS_GD, false},
               {"a TLS slot", 2, GOT_TLS_GD, false},
               {"a local GOT slot", 4, GOT_TLS_GD, false},
               {"a general-dynamic slot without .rela.got", 2, GOT_TLS_GD, true},
               {"an initial-exec slot without .rela.got", 2, GOT_TLS_IE, true},
               {"a descriptor slot without .rela.got", 2, GOT_TLSDESC, true}};
  for (const slot_case &c : cases) {
    SCOPED_TRACE(c.what);
    reloc_link l(64, zorv_link_output_executable);
    zorv *in = l.assemble(source);
    ASSERT_NE(in, nullptr);
    l.place(in, ".text", 0x10000);
    l.place(in, ".data", 0x12000);
    asection *tdata = l.place(in, ".tdata", 0x30000);
    l.htab->elf.tls_sec = tdata->output_section;
    asection *got = l.linker_section(".got", 0x20000, 64);
    asection *relgot = l.linker_section(".rela.got", 0x21000, 48);
    l.htab->elf.sgot = got;
    // The reserved cases give the slot but take away the section for its records. The .rela.got
    // made above is still checked at the end for having stayed empty.
    l.htab->elf.srelgot = c.reserved_without_relgot ? nullptr : relgot;
    elf_link_hash_entry *tvar = l.entry("tvar");
    riscv_elf_hash_entry(tvar)->tls_kind = c.tls_kind;
    if (c.reserved_without_relgot) tvar->got.offset = 8;
    bytes text = l.contents(in, ".text");
    bytes before = text;
    auto rels = l.relocs(in, ".text");
    ASSERT_EQ(rels.size(), 6u);
    // Only the order changes; each entry keeps its offset. The first failure ends the section,
    // which is why one report is expected although other references lack a slot as well.
    std::swap(rels[0], rels[c.first]);
    message_capture messages;
    ASSERT_EQ(l.relocate(in, ".text", text, rels), 1);
    // Two channels are used: the failed assertion goes to the library's message handler, and the
    // report that fails the link goes to the front end's callback. The hook still returns 1.
    ASSERT_FALSE(messages.messages().empty());
    EXPECT_NE(messages.messages()[0].find("assertion fail"), std::string::npos)
        << messages.messages()[0];
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0], "error: qk: internal error: unsupported relocation error\n");
    EXPECT_EQ(text, before);
    EXPECT_EQ(std::count(got->contents, got->contents + 64, 0), 64);
    EXPECT_EQ(relgot->reloc_count, 0u);
  }
}

} // namespace
