// Complex relocations. An STT_RELC/STT_SRELC symbol's name is an expression
// in prefix notation over symbols, sections, constants and the relocation's
// own address; the final link evaluates it here so that the back end sees an
// ordinary absolute symbol. The second service inserts a value into a bit
// field that a self-describing relocation's addend describes.
#include "objfile/elflink/elflink-complex.h"

#include "objfile/elf/elf-target.h"
#include "objfile/elflink/elflink-messages.h"
#include "objfile/elflink/elflink.h"

#include <cstring>

namespace {

// The longest expression, and the buffer a name is copied into.
constexpr size_t max_expression = 4096;

// Operators in the order they are tried, so that "<<" and "<=" win over "<".
enum class op_kind {
  neg,
  shl,
  shr,
  eq,
  ne,
  le,
  ge,
  land,
  lor,
  bnot,
  lnot,
  mul,
  div,
  mod,
  bxor,
  bor,
  band,
  add,
  sub,
  lt,
  gt
};
// The flag `unary` decides how many operands the evaluator reads: with it set, the second operand
// and the separator before it are skipped, and `apply` gets 0 as `b`.
struct op_entry {
  const char *text;
  op_kind kind;
  bool unary;
};
// The first entry whose text begins the expression wins, so the order of this table, not that of
// the enum, must put a longer operator before its own prefix. Were "!" tried before "!=", the text
// "!=:#1:#2" would be read as a logical not whose operand starts with "=", and fail.
constexpr op_entry operators[] = {
    {"0-", op_kind::neg, true}, {"<<", op_kind::shl, false},  {">>", op_kind::shr, false},
    {"==", op_kind::eq, false}, {"!=", op_kind::ne, false},   {"<=", op_kind::le, false},
    {">=", op_kind::ge, false}, {"&&", op_kind::land, false}, {"||", op_kind::lor, false},
    {"~", op_kind::bnot, true}, {"!", op_kind::lnot, true},   {"*", op_kind::mul, false},
    {"/", op_kind::div, false}, {"%", op_kind::mod, false},   {"^", op_kind::bxor, false},
    {"|", op_kind::bor, false}, {"&", op_kind::band, false},  {"+", op_kind::add, false},
    {"-", op_kind::sub, false}, {"<", op_kind::lt, false},    {">", op_kind::gt, false},
};

bool invalid_operation() {
  zorv_set_error(zorv_error_invalid_operation);
  return false;
}

// The terminating NUL gives -1 like any other character that is no hex digit, which is what ends
// the digit loop of a '#' constant.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A symbol or section operand: decimal length, one separator, the name.
bool eval_name(zorv_vma *result, const char **expr, zorv *input, elf_final_link_info *flinfo,
               Elf_Internal_Sym *local_syms, size_t local_count) {
  const char *p = *expr;
  // The letter only sets which of the two name spaces is searched first: 'S' tries sections and
  // then symbols, 's' the reverse. A name missing from the first is still found in the second.
  bool section_first = *p == 'S';
  ++p;
  size_t len = 0;
  while (*p >= '0' && *p <= '9') {
    len = len * 10 + size_t(*p - '0');
    // Checked after each digit, so that a long run of digits cannot overflow `len`. It also holds
    // `len` to 4095 at most, which leaves room in `name` for the NUL.
    if (len >= max_expression) return invalid_operation();
    ++p;
  }
  // The string ended within the length, so there is no separator to step over, and the increment
  // below would leave the string.
  if (*p == '\0') return invalid_operation();
  ++p; // the ':'
  // The length comes from the text itself and may claim more than is there: "s3:foo" passes, while
  // "s5:foo" has only three characters left and is refused before the copy reads past its end.
  if (strnlen(p, len) < len) return invalid_operation();
  char name[max_expression];
  memcpy(name, p, len);
  name[len] = '\0';
  *expr = p + len;

  asection *sections = flinfo->output->sections;
  bool found;
  if (section_first)
    found = elf_complex_resolve_section(name, sections, result, flinfo->output) ||
            elf_complex_resolve_symbol(name, input, flinfo, result, local_syms, local_count);
  else
    found = elf_complex_resolve_symbol(name, input, flinfo, result, local_syms, local_count) ||
            elf_complex_resolve_section(name, sections, result, flinfo->output);
  // The message speaks of the kind the letter asked for first, though both kinds were searched by
  // now.
  if (!found) {
    _zorv_error_handler(elf_msg::complex_undefined_reference, section_first ? "section" : "symbol",
                        name);
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  return true;
}

// Operands and results travel as unsigned values, so negation, addition, subtraction and
// multiplication wrap around; only right shift, the ordering comparisons, division and remainder
// look at `is_signed`. Comparisons and logical operators give 0 or 1.
bool apply(op_kind kind, zorv_vma a, zorv_vma b, bool is_signed, zorv_vma *result) {
  int64_t sa = int64_t(a), sb = int64_t(b);
  switch (kind) {
  case op_kind::neg:
    *result = zorv_vma(0) - a;
    return true;
  case op_kind::bnot:
    *result = ~a;
    return true;
  case op_kind::lnot:
    *result = a == 0;
    return true;
  // Shifting a 64-bit value by 64 or more is undefined in C++, so such counts get the result of
  // shifting every bit out.
  case op_kind::shl:
    *result = b >= 64 ? 0 : a << b;
    return true;
  case op_kind::shr:
    // A signed shift fills with the sign: -8 >> 1 is -4, and -8 shifted by 70 is -1, where a value
    // that is not negative gives 0.
    if (b >= 64)
      *result = is_signed && sa < 0 ? zorv_vma(-1) : 0;
    else
      *result = is_signed ? zorv_vma(sa >> b) : a >> b;
    return true;
  case op_kind::eq:
    *result = a == b;
    return true;
  case op_kind::ne:
    *result = a != b;
    return true;
  case op_kind::land:
    *result = a != 0 && b != 0;
    return true;
  case op_kind::lor:
    *result = a != 0 || b != 0;
    return true;
  case op_kind::le:
    *result = is_signed ? sa <= sb : a <= b;
    return true;
  case op_kind::ge:
    *result = is_signed ? sa >= sb : a >= b;
    return true;
  case op_kind::lt:
    *result = is_signed ? sa < sb : a < b;
    return true;
  case op_kind::gt:
    *result = is_signed ? sa > sb : a > b;
    return true;
  case op_kind::mul:
    *result = a * b;
    return true;
  case op_kind::div:
  case op_kind::mod:
    if (b == 0) {
      _zorv_error_handler("division by zero");
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    // Signed division rounds toward zero and the remainder takes the sign of the dividend: -7 / 2
    // is -3 and -7 % 2 is -1. Read as unsigned, the same bits would be a huge dividend.
    if (is_signed) {
      // INT64_MIN / -1 wraps in two's complement rather than trapping.
      if (sb == -1)
        *result = kind == op_kind::div ? zorv_vma(0) - a : 0;
      else
        *result = zorv_vma(kind == op_kind::div ? sa / sb : sa % sb);
    } else {
      *result = kind == op_kind::div ? a / b : a % b;
    }
    return true;
  case op_kind::bxor:
    *result = a ^ b;
    return true;
  case op_kind::bor:
    *result = a | b;
    return true;
  case op_kind::band:
    *result = a & b;
    return true;
  case op_kind::add:
    *result = a + b;
    return true;
  case op_kind::sub:
    *result = a - b;
    return true;
  }
  return false;
}

} // namespace

// Exact names are tried over the whole list before any end address, so a section really called
// ".text.end" wins over the end of ".text". With ".text" at 0x1000, 0x200 octets long and one
// octet per byte, ".text.end" otherwise gives 0x1200.
bool elf_complex_resolve_section(const char *name, asection *sections, zorv_vma *result,
                                 zorv *zfile) {
  for (asection *s = sections; s != nullptr; s = s->next)
    if (strcmp(s->name, name) == 0) {
      *result = s->vma;
      return true;
    }
  for (asection *s = sections; s != nullptr; s = s->next) {
    size_t n = strlen(s->name);
    if (strncmp(s->name, name, n) == 0 && strncmp(name + n, ".end", 4) == 0) {
      *result = s->vma + s->size / zorv_octets_per_byte(zfile, s);
      return true;
    }
  }
  return false;
}

// Locals of the input are searched before the global table, so a local hides a global of the same
// name. False sets no error, because the caller may still try the name as a section.
bool elf_complex_resolve_symbol(const char *name, zorv *input, elf_final_link_info *flinfo,
                                zorv_vma *result, Elf_Internal_Sym *local_syms,
                                size_t local_count) {
  if (local_syms != nullptr && input != nullptr && elf_tdata(input) != nullptr) {
    const Elf_Internal_Shdr &symtab_hdr = elf_tdata(input)->symtab_hdr;
    for (size_t i = 0; i < local_count; ++i) {
      Elf_Internal_Sym *sym = &local_syms[i];
      if (ELF_ST_BIND(sym->st_info) != STB_LOCAL) continue;
      const char *sym_name =
          zorv_elf_string_from_section(input, symtab_hdr.sh_link, uint32_t(sym->st_name));
      if (sym_name == nullptr || strcmp(sym_name, name) != 0) continue;
      // The section map is indexed by symbol number, just as `local_syms` is, so `i` must stay the
      // symbol's place in the table.
      asection *sec = flinfo->section_map != nullptr ? flinfo->section_map[i] : nullptr;
      // `sec` is passed by address and may come back changed, so the output offset and address
      // must be added from it only after this call.
      zorv_vma value = _zorv_elf_local_sym_value_rel(input, sym, &sec, 0);
      if (sec != nullptr) {
        value += sec->output_offset;
        if (sec->output_section != nullptr) value += sec->output_section->vma;
      }
      *result = value;
      return true;
    }
  }
  if (flinfo->info == nullptr || !is_elf_hash_table(flinfo->info->hash)) return false;
  elf_link_hash_entry *h =
      elf_link_hash_lookup(elf_hash_table(flinfo->info), name, false, false, true);
  if (h == nullptr) return false;
  // Only a defined symbol has a section and a value in `u.def`. An undefined or common one counts
  // as not found here.
  if (h->root.type != zorv_link_hash_defined && h->root.type != zorv_link_hash_defweak)
    return false;
  asection *sec = h->root.u.def.section;
  zorv_vma value = h->root.u.def.value;
  // A value of 0x10 in a section placed 0x40 into an output section at 0x400000 becomes 0x400050.
  // Without a section the value is taken as it stands.
  if (sec != nullptr) {
    value += sec->output_offset;
    if (sec->output_section != nullptr) value += sec->output_section->vma;
  }
  *result = value;
  return true;
}

// Evaluates by recursive descent, each call consuming one operand or one operator with its
// operands and leaving `*expr` just behind it. For "+:s3:foo:#10" with foo at 0x1000, the first
// inner call stops before ":#10", the second reads 0x10, and the result is 0x1010.
bool elf_link_eval_complex_symbol(zorv_vma *result, const char **expr, zorv *input,
                                  elf_final_link_info *flinfo, zorv_vma dot,
                                  Elf_Internal_Sym *local_syms, size_t local_count,
                                  bool is_signed) {
  const char *p = *expr;
  // Looking one character beyond the limit tells an expression of exactly 4096 characters from a
  // longer one. Each nested call starts at least one character further on, so this limit also
  // bounds the recursion. A missing operand shows up here as length 0.
  size_t len = strnlen(p, max_expression + 1);
  if (len < 1 || len > max_expression) return invalid_operation();

  switch (*p) {
  case '.':
    *result = dot;
    *expr = p + 1;
    return true;
  // Hex digits are taken up to the first character that is not one; a bare '#' is 0, and digits
  // beyond the width of the value push the earliest ones out.
  case '#': {
    ++p;
    zorv_vma value = 0;
    for (int d; (d = hex_digit(*p)) >= 0; ++p)
      value = value << 4 | zorv_vma(d);
    *result = value;
    *expr = p;
    return true;
  }
  case 's':
  case 'S':
    return eval_name(result, expr, input, flinfo, local_syms, local_count);
  default:
    break;
  }

  for (const op_entry &op : operators) {
    size_t n = strlen(op.text);
    if (strncmp(p, op.text, n) != 0) continue;
    p += n;
    if (*p == ':') ++p;
    zorv_vma a = 0, b = 0;
    if (!elf_link_eval_complex_symbol(&a, &p, input, flinfo, dot, local_syms, local_count,
                                      is_signed))
      return false;
    if (!op.unary) {
      // One separator between the operands; never past the terminator.
      if (*p != '\0') ++p;
      if (!elf_link_eval_complex_symbol(&b, &p, input, flinfo, dot, local_syms, local_count,
                                        is_signed))
        return false;
    }
    if (!apply(op.kind, a, b, is_signed, result)) return false;
    *expr = p;
    return true;
  }
  _zorv_error_handler(elf_msg::complex_unknown_operator, *p);
  return invalid_operation();
}

namespace {

// Zero must be ruled out before the remainder is taken. A container of 4 bytes in chunks of 2
// passes, chunks of 3 do not; on false the callers read 0 or store nothing.
bool chunk_layout_ok(unsigned int size, unsigned int chunksz) {
  bool ok = chunksz != 0 && chunksz <= 8 && chunksz <= size && size % chunksz == 0;
  if (!ok) ZORV_ASSERT_FAIL();
  return ok;
}

uint64_t get_chunk(unsigned int chunksz, zorv *input, const zorv_byte *location) {
  switch (chunksz) {
  case 1:
    return location[0];
  case 2:
    return zorv_get_16(input, location);
  case 4:
    return zorv_get_32(input, location);
  case 8:
    return zorv_get_64(input, location);
  default:
    ZORV_FAIL();
  }
}

void put_chunk(unsigned int chunksz, zorv *input, uint64_t x, zorv_byte *location) {
  switch (chunksz) {
  case 1:
    location[0] = zorv_byte(x);
    return;
  case 2:
    zorv_put_16(input, x, location);
    return;
  case 4:
    zorv_put_32(input, x, location);
    return;
  case 8:
    zorv_put_64(input, x, location);
    return;
  default:
    ZORV_FAIL();
  }
}

// The container of `size` bytes at `location`, chunk by chunk from the
// lowest address, each earlier chunk the more significant.
uint64_t get_value(unsigned int size, unsigned int chunksz, zorv *input,
                   const zorv_byte *location) {
  if (!chunk_layout_ok(size, chunksz)) return 0;
  uint64_t x = 0;
  // Two 2-byte chunks 0x1234 and 0x5678 make 0x12345678. An 8-byte chunk replaces `x` outright,
  // since shifting by 64 would be undefined.
  for (unsigned int i = 0; i < size; i += chunksz) {
    uint64_t chunk = get_chunk(chunksz, input, location + i);
    x = chunksz == 8 ? chunk : x << (8 * chunksz) | chunk;
  }
  return x;
}

// The store of get_value: from the last chunk to the first, the lowest
// chunk of x first.
void put_value(unsigned int size, unsigned int chunksz, zorv *input, uint64_t x,
               zorv_byte *location) {
  if (!chunk_layout_ok(size, chunksz)) return;
  // Storing 0x12345678 in 2-byte chunks puts 0x5678 at offset 2, then 0x1234 at offset 0. As
  // `size` is a multiple of a nonzero `chunksz`, `i` ends at exactly 0 and cannot wrap.
  for (unsigned int i = size; i >= chunksz; i -= chunksz) {
    put_chunk(chunksz, input, x, location + i - chunksz);
    x = chunksz == 8 ? 0 : x >> (8 * chunksz);
  }
}

} // namespace

// Reads the container, replaces the field's bits and writes it back. An overflow is only reported
// through the status: the truncated value is stored all the same.
zorv_reloc_status_type zorv_elf_perform_complex_relocation(zorv *input, asection *input_section,
                                                           zorv_byte *contents,
                                                           Elf_Internal_Rela *rel,
                                                           zorv_vma relocation) {
  uint64_t addend = uint64_t(rel->r_addend);
  unsigned int start = addend & 0x3f;
  unsigned int len = (addend >> 6) & 0x3f;
  unsigned int wordsz = (addend >> 18) & 0xf;
  unsigned int chunksz = (addend >> 22) & 0xf;
  bool lsb0 = (addend >> 27) & 1;
  bool is_signed = (addend >> 28) & 1;
  bool trunc = (addend >> 29) & 1;

  // The container must lie within the section: the offset comes from the file.
  unsigned int opb = zorv_octets_per_byte(input, input_section);
  // The larger of the two sizes counts, so a section that shrank below its raw size can still be
  // patched up to the raw size.
  zorv_size_type limit =
      input_section->rawsize > input_section->size ? input_section->rawsize : input_section->size;
  // The order of the tests matters: `octet` is compared with `limit` first so that the subtraction
  // cannot wrap. With a limit of 16, a 4-byte container fits at 12 but not at 13.
  zorv_size_type octet;
  if (__builtin_mul_overflow(rel->r_offset, zorv_vma(opb), &octet) || octet > limit ||
      limit - octet < wordsz)
    return zorv_reloc_outofrange;
  zorv_byte *location = contents + octet;

  // With `lsb0`, `start` is the field's top bit counted from the least significant: start 15,
  // length 8 gives shift 8. Otherwise it counts from the most significant bit: start 8, length 8
  // in 4 bytes gives 32 - 16 = 16. The final mask keeps the later shifts below 64 whatever the
  // addend holds.
  unsigned int shift = (lsb0 ? start + 1 - len : 8 * wordsz - (start + len)) & 63;
  uint64_t x = wordsz != 0 ? get_value(wordsz, chunksz, input, location) : 0;

  // With `trunc` set the value is cut to the field without a range check. The check needs the
  // whole value, hence its place before the masking.
  zorv_reloc_status_type status = zorv_reloc_ok;
  if (!trunc)
    status = zorv_check_overflow(is_signed ? complain_overflow_signed : complain_overflow_unsigned,
                                 len, 0, 8 * wordsz, relocation);
  if (wordsz == 0) return status;

  // `len` is at most 63, so the shift is defined; 0 selects all 64 bits. With length 8 and shift
  // 8, inserting 0x1ee into 0xaabbccdd keeps only 0xee and gives 0xaabbeedd.
  uint64_t mask = len == 0 ? ~uint64_t(0) : (uint64_t(1) << len) - 1;
  x = (x & ~(mask << shift)) | ((relocation & mask) << shift);
  put_value(wordsz, chunksz, input, x, location);
  return status;
}
