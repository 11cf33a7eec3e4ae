// Read -> write -> read: a recognised PE image is copied, sections,
// contents, symbols and private data, into a new in-memory image, which is
// then recognised and walked again.
#include "fuzz_pe_common.h"

namespace {

// Sections are made before symbols because each input section's output_section link is what later
// maps a symbol to its copy. The caller keeps ownership of the input; the output is closed here on
// each path after its creation.
void copy_and_reread(zorv *in) {
  const zorv_target *t = in->target;
  long bound = t->symtab_upper_bound(in);
  // A negative bound means failure, and a bound over 16 MiB is skipped to limit the table
  // allocated from it.
  if (bound < 0 || size_t(bound) > (1u << 24)) return;
  std::vector<asymbol *> isyms(size_t(bound) / sizeof(asymbol *) + 1);
  long count = t->canonicalize_symtab(in, isyms.data());
  if (count < 0) return;
  zorv *out = _zorv_new_descriptor();
  if (out == nullptr) return;
  out->target = t;
  out->direction = no_direction;
  zorv_set_filename(out, "copy.exe");
  if (!zorv_make_writable(out) || !zorv_set_format(out, zorv_object) ||
      !t->set_arch_mach(out, zorv_arch_riscv, pe_mach_riscv64)) {
    zorv_close(out);
    return;
  }
  std::vector<std::pair<asection *, asection *>> pairs;
  for (asection *s = in->sections; s; s = s->next) {
    // SEC_RELOC is cleared because no relocations are carried over to the copy.
    asection *o = zorv_make_section_anyway_with_flags(out, s->name, s->flags & ~SEC_RELOC);
    if (!o) break;
    o->vma = s->vma;
    o->lma = s->lma;
    // A section over 1 MiB becomes empty, so the contents loop below skips it; one of exactly 1
    // MiB keeps its size.
    o->size = s->size > (1u << 20) ? 0 : s->size;
    // Caps alignment at 2^13 = 8192 bytes, the largest a PE section header can express.
    o->alignment_power = s->alignment_power > 13 ? 13 : s->alignment_power;
    o->output_section = o;
    s->output_section = o;
    t->copy_private_section_data(in, s, out, o, nullptr);
    pairs.emplace_back(s, o);
  }
  zorv_set_start_address(out, in->start_address);
  // The extra slot holds the null terminator, even when every symbol is kept.
  auto **table = static_cast<asymbol **>(zorv_alloc(out, size_t(count + 1) * sizeof(asymbol *)));
  unsigned kept = 0;
  for (long i = 0; table && i < count; ++i) {
    asymbol *s = isyms[size_t(i)];
    if (s->flags & (SYM_DEBUGGING | SYM_FILE | SYM_SECTION)) continue;
    asymbol *o = t->make_empty_symbol(out);
    if (!o) break;
    // The name pointer is shared with the input symbol, so the input must stay open until the
    // output is closed.
    o->name = s->name;
    o->value = s->value;
    o->flags = s->flags;
    o->section = zorv_is_const_section(s->section) || !s->section->output_section
                     ? zorv_abs_section_ptr
                     : s->section->output_section;
    table[kept++] = o;
  }
  if (table) {
    table[kept] = nullptr;
    zorv_set_symtab(out, table, kept);
  }
  for (auto [s, o] : pairs) {
    if (!(s->flags & SEC_HAS_CONTENTS) || o->size == 0) continue;
    std::vector<uint8_t> buf(o->size);
    if (t->get_section_contents(in, s, buf.data(), 0, o->size))
      zorv_set_section_contents(out, o, buf.data(), 0, o->size);
  }
  t->copy_private_file_data(in, out);
  if (zorv_make_readable(out) && zorv_check_format(out, zorv_object)) pe_fuzz::walk(out);
  // Plain zorv_close is used since original_stream tracks the input's stream, which the caller
  // still has to close.
  zorv_close(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pe_fuzz::init();
  zorv *zfile = pe_fuzz::open_in_memory(data, size, "fuzz.exe");
  if (zfile == nullptr) return 0;
  if (zorv_check_format(zfile, zorv_object) && zfile->target == &riscv64_pei_vec)
    copy_and_reread(zfile);
  pe_fuzz::close(zfile);
  return 0;
}
