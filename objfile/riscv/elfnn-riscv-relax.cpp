// RISC-V linker relaxation: the relax_section operation, the relaxation of
// each relocation kind and the cutting of bytes. See elfnn-riscv-relax.h.
//
// Every address is reckoned as it stands in the current round of sizing; a
// later cut elsewhere can only bring targets nearer, except that alignment
// padding in between may grow again. So a distance is checked with the
// largest alignment that could still be inserted between the two ends.
//
// Input is hostile: a relaxable sequence that does not lie wholly inside its
// section, or a symbol that names a section the file does not have, is left
// alone rather than read or written past the contents.
#include "objfile/riscv/elfnn-riscv-relax.h"

#include "objfile/core/libzorv.h"
#include "objfile/elflink/elflink-relocs.h"
#include "objfile/elflink/elflink.h"
#include "objfile/riscv/elfnn-riscv-link.h"
#include "objfile/riscv/elfxx-riscv.h"
#include "objfile/riscv/riscv-attrs.h"
#include "objfile/riscv/riscv-fields.h"
#include "utility/thread-pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr const char *riscv_gp_symbol = "__global_pointer$";
// What the data segment may move by: the maximum page size, plus the common
// page size when a RELRO segment is laid out.
constexpr zorv_vma riscv_max_page_size = 0x1000;
constexpr zorv_vma riscv_common_page_size = 0x1000;

constexpr uint32_t riscv_nop = 0x00000013;
constexpr uint16_t riscv_c_nop = 0x0001;
constexpr uint16_t riscv_match_c_j = 0xa001;
constexpr uint16_t riscv_match_c_jal = 0x2001;
constexpr uint32_t riscv_opcode_jal = 0x6f;
constexpr uint32_t riscv_opcode_jalr = 0x67;
// c.lui's relocation as files number it (the library's own number differs).
constexpr unsigned riscv_file_rvc_lui = 46;
// rd: bits 11:7 of every 32-bit format that has one (and of c.lui).
constexpr uint32_t riscv_rd_mask = 0b0000000'00000'00000'000'11111'0000000;

unsigned arch_size(const zorv *zfile) {
  return get_elf_backend_data(zfile)->s->arch_size;
}
unsigned reloc_type(const zorv *zfile, uint64_t r_info) {
  return arch_size(zfile) == 64 ? riscv_elf_r_type<64>(r_info) : riscv_elf_r_type<32>(r_info);
}
unsigned long reloc_symbol(const zorv *zfile, uint64_t r_info) {
  return arch_size(zfile) == 64 ? riscv_elf_r_sym<64>(r_info) : riscv_elf_r_sym<32>(r_info);
}
uint64_t reloc_info(const zorv *zfile, unsigned long sym, unsigned type) {
  return arch_size(zfile) == 64 ? riscv_elf_r_info<64>(sym, type) : riscv_elf_r_info<32>(sym, type);
}
void set_type(const zorv *zfile, Elf_Internal_Rela *rel, unsigned type) {
  rel->r_info = reloc_info(zfile, reloc_symbol(zfile, rel->r_info), type);
}

// The address of a section's first byte in the output; 0 for a section that
// goes nowhere (the undefined section).
zorv_vma sec_addr(const asection *sec) {
  if (sec->output_section == nullptr) return 0;
  return sec->output_section->vma + sec->output_offset;
}

bool has_rvc(const zorv *zfile) {
  return (elf_elfheader(zfile)->e_flags & EF_RISCV_RVC) != 0;
}

// Whether `bytes` bytes at `offset` lie inside the section.
bool fits(const asection *sec, zorv_vma offset, zorv_size_type bytes) {
  return offset <= sec->size && bytes <= sec->size - offset;
}

zorv_byte *kept_contents(const asection *sec) {
  return elf_section_data_of(sec)->this_hdr.contents;
}

// The bytes the data segment may move by.
zorv_vma data_segment_alignment(const zorv_link_info *info) {
  return info->relro ? riscv_max_page_size + riscv_common_page_size : riscv_max_page_size;
}

// The global pointer when gp-relative relaxation is allowed and the symbol
// is defined (a weak definition does not count), else 0. Without the
// emulation's options the default (gp relaxation on) holds.
zorv_vma global_pointer(zorv_link_info *info, asection **gp_sec) {
  riscv_elf_link_hash_table *htab = riscv_elf_hash_table(info);
  if (htab != nullptr && htab->options != nullptr && !htab->options->relax_gp) return 0;
  zorv_link_hash_entry *h = zorv_link_hash_lookup(info->hash, riscv_gp_symbol, false, false, true);
  if (h == nullptr || h->type != zorv_link_hash_defined) return 0;
  if (gp_sec != nullptr) *gp_sec = h->u.def.section;
  return h->u.def.value + sec_addr(h->u.def.section);
}

// global_pointer, looked up once per call when `pcgp` is given.
zorv_vma call_global_pointer(zorv_link_info *info, riscv_pcgp_relocs *pcgp, asection **gp_sec) {
  if (pcgp == nullptr) return global_pointer(info, gp_sec);
  if (!pcgp->gp_known) {
    pcgp->gp_sec = nullptr;
    pcgp->gp = global_pointer(info, &pcgp->gp_sec);
    pcgp->gp_known = true;
  }
  *gp_sec = pcgp->gp_sec;
  return pcgp->gp;
}

uint64_t power_of_two(unsigned power) {
  return power < 64 ? uint64_t(1) << power : 0;
}

// 2 to the largest alignment power among the output sections whose start or
// end lies within 12-bit reach of gp.
zorv_vma gp_range_alignment(const zorv_link_info *info, zorv_vma gp) {
  unsigned largest = 0;
  for (const asection *o = info->output_zorv->sections; o != nullptr; o = o->next) {
    if (riscv_valid_12bit_imm(o->vma - gp) || riscv_valid_12bit_imm(o->vma + o->size - gp))
      largest = std::max(largest, o->alignment_power);
  }
  return power_of_two(largest);
}

zorv_vma largest_alignment(const zorv_link_info *info) {
  unsigned largest = 0;
  for (const asection *o = info->output_zorv->sections; o != nullptr; o = o->next)
    largest = std::max(largest, o->alignment_power);
  return power_of_two(largest);
}

// The alignment that may still come between a target and gp, and whether
// the target is within reach of gp (or of x0) with it. Shared by the lui and
// pc-relative relaxations.
bool gp_reachable(zorv_link_info *info, asection *sym_sec, zorv_vma symval, zorv_vma max_alignment,
                  zorv_vma reserve_size, zorv_vma gp, asection *gp_sec, bool undefined_weak) {
  if (!undefined_weak && gp != 0) {
    riscv_elf_link_hash_table *htab = riscv_elf_hash_table(info);
    if (gp_sec != nullptr && gp_sec->output_section == sym_sec->output_section &&
        !zorv_is_abs_section(sym_sec->output_section)) {
      max_alignment = power_of_two(sym_sec->output_section->alignment_power);
    } else {
      if (htab->gp_range_alignment == ~uint64_t(0))
        htab->gp_range_alignment = gp_range_alignment(info, gp);
      max_alignment = htab->gp_range_alignment;
    }
    // A target outside its section's bytes (a symbol at an end, say) may
    // end up on the other side of the data segment's page gap.
    zorv_vma start = sec_addr(sym_sec);
    if (symval < start || symval - start > sym_sec->size)
      max_alignment = std::max(max_alignment, data_segment_alignment(info));
  }
  if (undefined_weak || riscv_valid_12bit_imm(symval)) return true;
  if (symval >= gp) return riscv_valid_12bit_imm(symval - gp + max_alignment + reserve_size);
  return riscv_valid_12bit_imm(symval - gp - max_alignment - reserve_size);
}

// The deletion routine of the pass in progress.
bool relax_delete(zorv *zfile, asection *sec, zorv_vma offset, zorv_size_type count,
                  zorv_link_info *info, riscv_pcgp_relocs *pcgp, Elf_Internal_Rela *rel) {
  if (info->relax_pass == 0)
    return riscv_relax_delete_later(zfile, sec, offset, count, info, pcgp, rel);
  return riscv_relax_delete_now(zfile, sec, offset, count, info, pcgp, rel);
}

bool record_pcgp_hi_reloc(riscv_pcgp_relocs *p, zorv_vma auipc_offset, zorv_vma auipc_addend,
                          zorv_vma target_address, unsigned long symbol_index,
                          asection *target_section, bool undefined_weak) {
  auto *node = static_cast<riscv_pcgp_hi_reloc *>(std::malloc(sizeof(riscv_pcgp_hi_reloc)));
  if (node == nullptr) return false;
  *node = {auipc_offset,   auipc_addend,   target_address, symbol_index,
           target_section, undefined_weak, p->hi};
  p->hi = node;
  return true;
}

bool record_pcgp_lo_reloc(riscv_pcgp_relocs *p, zorv_vma auipc_offset) {
  auto *node = static_cast<riscv_pcgp_lo_reloc *>(std::malloc(sizeof(riscv_pcgp_lo_reloc)));
  if (node == nullptr) return false;
  *node = {auipc_offset, p->lo};
  p->lo = node;
  return true;
}

// Moves a symbol that lies behind a cut, or shrinks one whose extent spans
// it. `end` is the old end of the section's contents.
template <typename Value, typename Size>
bool adjust_symbol(Value &value, Size &size, zorv_vma offset, zorv_size_type count, zorv_vma end) {
  if (value > offset && value <= end) {
    value -= count;
    return true;
  }
  if (value <= offset && value + size > offset && value + size <= end) {
    size -= count;
    return true;
  }
  return false;
}

// The pieces of one sweep as running sums: how much of the section was cut
// before a given offset (in the offsets before the sweep).
class cut_table {
public:
  explicit cut_table(const std::vector<riscv_relax_piece> &pieces) : pieces_(pieces) {
    offsets_.reserve(pieces.size());
    before_.reserve(pieces.size() + 1);
    before_.push_back(0);
    for (const riscv_relax_piece &p : pieces) {
      offsets_.push_back(p.offset);
      before_.push_back(before_.back() + p.count);
    }
  }
  // The bytes of the pieces that start below `v`, found from where the last
  // lookup through `*hint` ended: offsets asked in ascending order
  // (relocations, a section's symbols) find their piece in a step or two
  // instead of a full search.
  [[gnu::always_inline]] zorv_size_type before(zorv_vma v, size_t *hint) const {
    const size_t n = offsets_.size();
    size_t i = *hint;
    if (i < n && offsets_[i] < v) {
      // Further on: a few steps, then a search of the rest.
      size_t steps = 0;
      do
        i++;
      while (i < n && offsets_[i] < v && ++steps < 4);
      if (i < n && offsets_[i] < v)
        i = size_t(std::lower_bound(offsets_.begin() + i, offsets_.end(), v) - offsets_.begin());
    } else if (i > 0 && offsets_[i - 1] >= v) {
      i = size_t(std::lower_bound(offsets_.begin(), offsets_.begin() + (i - 1), v) -
                 offsets_.begin());
    }
    *hint = i;
    return before_[i];
  }
  zorv_size_type total() const { return before_.back(); }
  const std::vector<riscv_relax_piece> &pieces() const { return pieces_; }

private:
  const std::vector<riscv_relax_piece> &pieces_;
  std::vector<zorv_vma> offsets_;
  std::vector<zorv_size_type> before_;
};

// Where an offset that moves when o < offset < E (a relocation, a pcgp
// record) ends up after the sweep, `old_size` being E of the first cut.
zorv_vma offset_after(const cut_table &cuts, zorv_vma v, zorv_vma old_size, size_t *hint) {
  return v < old_size ? v - cuts.before(v, hint) : v;
}

// adjust_symbol for every piece of a sweep, applied `times` times per piece
// (an entry that several slots name without sharing them). A symbol that
// starts at or before the section's end moves by what was cut before it, and
// its end (when inside the section) by what was cut before that. Only an
// extent that wraps around, or a symbol inside a piece that the cuts before
// it carry below 0, or a repeated entry, is replayed piece by piece.
// `hints` (two) carry the lookups of the start and of the end from one
// symbol to the next.
template <typename Value, typename Size>
void adjust_symbol_sweep(Value &value, Size &size, const cut_table &cuts, zorv_vma old_size,
                         unsigned times, size_t *hints) {
  const zorv_vma v = value;
  const uint64_t z = size;
  if (times == 1 && v > old_size) return;
  const zorv_size_type before_v = cuts.before(v, &hints[0]);
  if (times == 1 && v >= before_v && v + z >= v) {
    const zorv_vma end = v + z;
    value = Value(v - before_v);
    if (end <= old_size) size = Size(z - (cuts.before(end, &hints[1]) - before_v));
    return;
  }
  zorv_size_type cut = 0;
  for (const riscv_relax_piece &p : cuts.pieces()) {
    for (unsigned t = 0; t < times; t++)
      adjust_symbol(value, size, p.offset - cut, p.count, old_size - cut);
    cut += p.count;
  }
}

// Whether pieces can go in one sweep: ascending, disjoint and inside a
// section of `size` bytes.
bool pieces_in_order(const std::vector<riscv_relax_piece> &pieces, zorv_vma size) {
  for (size_t i = 0; i < pieces.size(); i++) {
    const riscv_relax_piece &p = pieces[i];
    if (p.offset > size || p.count > size - p.offset) return false;
    if (i + 1 < pieces.size() &&
        (pieces[i + 1].offset <= p.offset || p.count > pieces[i + 1].offset - p.offset))
      return false;
  }
  return true;
}

// The kinds of relaxation, for the decisions that depend on the kind.
enum class relax_kind { none, call, lui, tls_le, pc, align };

riscv_relax_fn relax_function(relax_kind kind) {
  switch (kind) {
  case relax_kind::call:
    return _zorv_riscv_relax_call;
  case relax_kind::lui:
    return _zorv_riscv_relax_lui;
  case relax_kind::tls_le:
    return _zorv_riscv_relax_tls_le;
  case relax_kind::pc:
    return _zorv_riscv_relax_pc;
  case relax_kind::align:
    return _zorv_riscv_relax_align;
  case relax_kind::none:
    break;
  }
  return nullptr;
}

constexpr relax_kind pass0_kind(unsigned type, bool pic) {
  switch (type) {
  case R_RISCV_CALL:
  case R_RISCV_CALL_PLT:
    return relax_kind::call;
  case R_RISCV_HI20:
  case R_RISCV_LO12_I:
  case R_RISCV_LO12_S:
    return relax_kind::lui;
  case R_RISCV_TPREL_HI20:
  case R_RISCV_TPREL_ADD:
  case R_RISCV_TPREL_LO12_I:
  case R_RISCV_TPREL_LO12_S:
    return relax_kind::tls_le;
  case R_RISCV_PCREL_HI20:
  case R_RISCV_PCREL_LO12_I:
  case R_RISCV_PCREL_LO12_S:
    return pic ? relax_kind::none : relax_kind::pc;
  default:
    return relax_kind::none;
  }
}

// The number of local symbols the link keeps of a file: all of them for a
// table that does not put locals first.
size_t kept_local_count(const zorv *zfile) {
  const elf_object_data *tdata = elf_tdata(zfile);
  const Elf_Internal_Shdr &hdr = tdata->symtab_hdr;
  size_t entsize = get_elf_backend_data(zfile)->s->sizeof_sym;
  size_t total = entsize != 0 ? size_t(hdr.sh_size / entsize) : 0;
  return tdata->bad_symtab ? total : std::min<size_t>(hdr.sh_info, total);
}

// The number of global slots of the file's symbol table, with the entries
// the link gave them; 0 when there are none.
size_t global_slot_count(const zorv *zfile) {
  const elf_object_data *tdata = elf_tdata(zfile);
  const Elf_Internal_Shdr &hdr = tdata->symtab_hdr;
  size_t entsize = get_elf_backend_data(zfile)->s->sizeof_sym;
  size_t total = entsize != 0 ? size_t(hdr.sh_size / entsize) : 0;
  return tdata->sym_hashes == nullptr || total <= hdr.sh_info ? 0 : total - hdr.sh_info;
}

// Hangs the relocations, contents and local symbols on the section and file
// for the later rounds and the final link. The relocation array moves into
// the file's memory when it was read onto the heap.
bool keep_section_data(zorv *zfile, asection *sec, Elf_Internal_Rela **relocs) {
  elf_section_data *esd = elf_section_data_of(sec);
  if (esd->relocs != *relocs) {
    size_t bytes = size_t(sec->reloc_count) * sizeof(Elf_Internal_Rela);
    auto *kept = static_cast<Elf_Internal_Rela *>(zorv_alloc(zfile, bytes));
    if (kept == nullptr) return false;
    std::memcpy(kept, *relocs, bytes);
    std::free(*relocs);
    *relocs = kept;
    esd->relocs = kept;
  }
  if (esd->this_hdr.contents == nullptr && sec->size != 0) {
    if (_zorv_section_size_implausible(zfile, sec)) {
      zorv_set_error(zorv_error_file_truncated);
      return false;
    }
    auto *buf = static_cast<zorv_byte *>(zorv_alloc(zfile, std::max(sec->size, sec->rawsize)));
    if (buf == nullptr) return false;
    zorv_byte *into = buf;
    if (!zorv_get_full_section_contents(zfile, sec, &into) || into != buf) return false;
    esd->this_hdr.contents = buf;
  }
  Elf_Internal_Shdr *symtab_hdr = &elf_tdata(zfile)->symtab_hdr;
  size_t locals = kept_local_count(zfile);
  if (locals != 0 && symtab_hdr->contents == nullptr) {
    Elf_Internal_Sym *syms =
        zorv_elf_get_elf_syms(zfile, symtab_hdr, locals, 0, nullptr, nullptr, nullptr);
    if (syms == nullptr) return false;
    symtab_hdr->contents = reinterpret_cast<zorv_byte *>(syms);
  }
  return true;
}

// The target of one relocation, as the relaxations need it.
struct relax_target {
  asection *sec = nullptr;
  zorv_vma value = 0;
  zorv_vma reserve_size = 0;
  unsigned type = 0;
  bool undefined_weak = false;
};

zorv_vma reserve_after(uint64_t size, int64_t addend) {
  return uint64_t(addend) > size ? 0 : size - uint64_t(addend);
}

// Resolves the target of `rel`; false to leave the relocation alone.
bool resolve_target(zorv *zfile, asection *sec, zorv_link_info *info, const Elf_Internal_Rela *rel,
                    relax_kind kind, relax_target *t) {
  const elf_object_data *tdata = elf_tdata(zfile);
  const Elf_Internal_Shdr &symtab_hdr = tdata->symtab_hdr;
  unsigned long symndx = reloc_symbol(zfile, rel->r_info);
  if (symndx == 0) {
    // No symbol (R_RISCV_ALIGN): the relocation's own place.
    t->sec = sec;
    t->value = rel->r_offset;
    t->reserve_size = 0;
    t->type = STT_NOTYPE;
  } else if (symndx < symtab_hdr.sh_info) {
    auto *locals = reinterpret_cast<Elf_Internal_Sym *>(symtab_hdr.contents);
    if (locals == nullptr || symndx >= kept_local_count(zfile)) return false;
    const Elf_Internal_Sym &isym = locals[symndx];
    t->reserve_size = reserve_after(isym.st_size, rel->r_addend);
    if (ELF_ST_TYPE(isym.st_info) == STT_GNU_IFUNC) return false;
    if (isym.st_shndx == SHN_UNDEF) {
      t->sec = sec;
      t->value = rel->r_offset;
    } else {
      // A section the file does not have: leave the relocation be.
      if (isym.st_shndx >= tdata->num_sections) return false;
      t->sec = zorv_elf_index_to_section(zfile, isym.st_shndx);
      if (t->sec == nullptr) return false;
      t->value = isym.st_value;
    }
    t->type = ELF_ST_TYPE(isym.st_info);
  } else {
    size_t index = symndx - symtab_hdr.sh_info;
    size_t entsize = get_elf_backend_data(zfile)->s->sizeof_sym;
    size_t total = entsize != 0 ? size_t(symtab_hdr.sh_size / entsize) : 0;
    if (tdata->sym_hashes == nullptr || symndx >= total) return false;
    elf_link_hash_entry *h = tdata->sym_hashes[index];
    if (h == nullptr) return false;
    h = elf_follow_link(h);
    if (h->type == STT_GNU_IFUNC) return false;
    elf_link_hash_table *table = elf_hash_table(info);
    t->undefined_weak = h->root.type == zorv_link_hash_undefweak && !h->root.linker_defined &&
                        (kind == relax_kind::lui || kind == relax_kind::pc);
    if (zorv_link_pic(info) && h->plt.offset != ~zorv_vma(0) && table->splt != nullptr) {
      t->sec = table->splt;
      t->value = h->plt.offset;
    } else if (t->undefined_weak) {
      t->sec = zorv_und_section_ptr;
      t->value = 0;
    } else if ((h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak) &&
               h->root.u.def.section != nullptr &&
               h->root.u.def.section->output_section != nullptr) {
      t->sec = h->root.u.def.section;
      t->value = h->root.u.def.value;
    } else {
      return false;
    }
    if (h->type != STT_FUNC) t->reserve_size = reserve_after(h->size, rel->r_addend);
    t->type = h->type;
  }

  // A merged section: the place of the data in the merged contents.
  asection *target_sec = t->sec;
  if (target_sec->sec_info_type == SEC_INFO_TYPE_MERGE &&
      elf_section_data_of(target_sec) != nullptr) {
    void *secinfo = elf_section_data_of(target_sec)->sec_info;
    if (t->type == STT_SECTION)
      t->value = _zorv_merged_section_offset(info->output_zorv, &t->sec, secinfo,
                                             t->value + zorv_vma(rel->r_addend));
    else
      t->value = _zorv_merged_section_offset(info->output_zorv, &t->sec, secinfo, t->value) +
                 zorv_vma(rel->r_addend);
  } else {
    t->value += zorv_vma(rel->r_addend);
  }
  t->value += sec_addr(t->sec);
  return true;
}

} // namespace

// ---------------------------------------------------------------------------
// The pcgp records

void riscv_free_pcgp_relocs(riscv_pcgp_relocs *p) {
  for (riscv_pcgp_hi_reloc *c = p->hi; c != nullptr;) {
    riscv_pcgp_hi_reloc *next = c->next;
    std::free(c);
    c = next;
  }
  for (riscv_pcgp_lo_reloc *c = p->lo; c != nullptr;) {
    riscv_pcgp_lo_reloc *next = c->next;
    std::free(c);
    c = next;
  }
  p->hi = nullptr;
  p->lo = nullptr;
}

riscv_pcgp_hi_reloc *riscv_find_pcgp_hi_reloc(riscv_pcgp_relocs *p, zorv_vma auipc_offset) {
  for (riscv_pcgp_hi_reloc *c = p->hi; c != nullptr; c = c->next)
    if (c->auipc_offset == auipc_offset) return c;
  return nullptr;
}

bool riscv_find_pcgp_lo_reloc(riscv_pcgp_relocs *p, zorv_vma auipc_offset) {
  for (riscv_pcgp_lo_reloc *c = p->lo; c != nullptr; c = c->next)
    if (c->auipc_offset == auipc_offset) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Cutting bytes

bool riscv_relax_delete_later(zorv *zfile, asection *, zorv_vma offset, zorv_size_type count,
                              zorv_link_info *, riscv_pcgp_relocs *, Elf_Internal_Rela *rel) {
  if (rel == nullptr) return false;
  rel->r_info = reloc_info(zfile, 0, R_RISCV_DELETE);
  rel->r_offset = offset;
  rel->r_addend = int64_t(count);
  return true;
}

bool riscv_relax_delete_now(zorv *zfile, asection *sec, zorv_vma offset, zorv_size_type count,
                            zorv_link_info *info, riscv_pcgp_relocs *pcgp, Elf_Internal_Rela *rel) {
  if (rel != nullptr) rel->r_info = reloc_info(zfile, 0, R_RISCV_NONE);
  if (pcgp != nullptr && pcgp->sweep != nullptr) {
    // Collected for the end of the call; the section already looks cut.
    riscv_relax_sweep &sweep = *pcgp->sweep;
    if (offset > sec->size || count > sec->size - offset) {
      ZORV_ASSERT_FAIL();
      return true;
    }
    sweep.pieces.push_back({offset + sweep.cut, count});
    sweep.cut += count;
    sec->size -= count;
    return true;
  }
  return riscv_relax_remove_bytes(zfile, sec, offset, count, info, pcgp, 0, sec->size);
}

bool riscv_relax_remove_bytes(zorv *zfile, asection *sec, zorv_vma offset, zorv_size_type count,
                              zorv_link_info *info, riscv_pcgp_relocs *pcgp,
                              zorv_size_type deleted_before, zorv_vma end) {
  elf_section_data *esd = elf_section_data_of(sec);
  zorv_byte *contents = esd->this_hdr.contents;
  // The callers only cut what lies inside the kept contents.
  if (contents == nullptr || end > sec->size || offset > end || count > end - offset) {
    ZORV_ASSERT_FAIL();
    return true;
  }
  sec->size -= count;
  std::memmove(contents + offset, contents + offset + count + deleted_before, end - offset - count);
  const zorv_vma old_end = sec->size + count;
  // Messages about the section find their source lines through this.
  const elf_section_cut cut{offset, count};
  _zorv_elf_record_section_cuts(zfile, sec, &cut, 1);

  // Relocations against this section's own section symbol carry their
  // target in the addend, which must move like a symbol would.
  Elf_Internal_Shdr *symtab_hdr = &elf_tdata(zfile)->symtab_hdr;
  auto *locals = reinterpret_cast<Elf_Internal_Sym *>(symtab_hdr->contents);
  size_t local_count = locals != nullptr ? kept_local_count(zfile) : 0;
  unsigned int sec_index = _zorv_elf_section_to_index(zfile, sec);
  if (esd->relocs != nullptr) {
    for (uint32_t i = 0; i < sec->reloc_count; i++) {
      Elf_Internal_Rela *r = &esd->relocs[i];
      if (r->r_offset > offset && r->r_offset < old_end) r->r_offset -= count;
      unsigned long symndx = reloc_symbol(zfile, r->r_info);
      if (symndx != 0 && symndx < local_count && symndx < symtab_hdr->sh_info &&
          ELF_ST_TYPE(locals[symndx].st_info) == STT_SECTION &&
          locals[symndx].st_shndx == sec_index) {
        zorv_vma addend = zorv_vma(r->r_addend);
        if (addend > offset && addend <= old_end) r->r_addend = int64_t(addend - count);
      }
    }
  }

  if (pcgp != nullptr) {
    for (riscv_pcgp_lo_reloc *lo = pcgp->lo; lo != nullptr; lo = lo->next)
      if (lo->auipc_offset > offset && lo->auipc_offset < old_end) lo->auipc_offset -= count;
    for (riscv_pcgp_hi_reloc *hi = pcgp->hi; hi != nullptr; hi = hi->next) {
      if (hi->auipc_offset > offset && hi->auipc_offset < old_end) hi->auipc_offset -= count;
      if (hi->target_section == sec && hi->target_address > offset && hi->target_address < old_end)
        hi->target_address -= count;
    }
  }

  for (size_t i = 0; i < local_count && i < symtab_hdr->sh_info; i++) {
    Elf_Internal_Sym &sym = locals[i];
    if (sym.st_shndx == sec_index) adjust_symbol(sym.st_value, sym.st_size, offset, count, old_end);
  }

  size_t globals = global_slot_count(zfile);
  // With --wrap, or with versioned names, two slots can hold one entry,
  // which must move once.
  std::unordered_set<elf_link_hash_entry *> moved;
  for (size_t i = 0; i < globals; i++) {
    elf_link_hash_entry *h = elf_tdata(zfile)->sym_hashes[i];
    if (h == nullptr) continue;
    bool shared_slot = info->wrap_hash != nullptr || h->versioned == elf_versioned ||
                       h->versioned == elf_versioned_hidden;
    if (shared_slot && moved.count(h) != 0) continue;
    if ((h->root.type != zorv_link_hash_defined && h->root.type != zorv_link_hash_defweak) ||
        h->root.u.def.section != sec)
      continue;
    if (adjust_symbol(h->root.u.def.value, h->size, offset, count, old_end) && shared_slot)
      moved.insert(h);
  }
  return true;
}

// The file's local symbols and global slots by ELF section index, so that a
// cut visits only the symbols of its own section instead of all of the
// file's. Built on the file's first cut (or ahead of the first round, see
// prebuild_symbol_indexes), from what relaxation does not change (the
// sections symbols are defined in, their types); rebuilt should the file's symbol
// table or slots be other than those it was built from. A section past the
// table (or a file without one) is left to a full scan. Users still check
// each symbol, so the index only narrows the candidates.
struct riscv_relax_symbol_index {
  const Elf_Internal_Sym *locals;
  size_t local_count;
  elf_link_hash_entry **sym_hashes;
  size_t globals;
  uint32_t sections;
  uint32_t *local_start; // sections + 1 entries into local_ids
  // Symbol numbers, by section: those of section symbols first, then the
  // others, each ascending.
  uint32_t *local_ids;
  uint32_t *section_symbols;          // sections entries: how many of a section's come first
  uint32_t *global_start;             // sections + 1 entries into global_slots
  elf_link_hash_entry **global_slots; // the slots' entries, by section, in slot order
};

namespace {

bool symbol_index_current(const riscv_relax_symbol_index *index, zorv *zfile,
                          const Elf_Internal_Sym *locals, size_t local_count, size_t globals) {
  return index != nullptr && index->locals == locals && index->local_count == local_count &&
         index->sym_hashes == elf_tdata(zfile)->sym_hashes && index->globals == globals &&
         index->sections == elf_tdata(zfile)->num_sections;
}

// An index of the file as it is now, its arrays allocated (each as large as
// it can need) but not filled.
riscv_relax_symbol_index *allocate_symbol_index(zorv *zfile, const Elf_Internal_Sym *locals,
                                                size_t local_count, size_t globals) {
  uint32_t sections = elf_tdata(zfile)->num_sections;
  auto *index =
      static_cast<riscv_relax_symbol_index *>(zorv_zalloc(zfile, sizeof(riscv_relax_symbol_index)));
  if (index == nullptr) return nullptr;
  index->locals = locals;
  index->local_count = local_count;
  index->sym_hashes = elf_tdata(zfile)->sym_hashes;
  index->globals = globals;
  index->sections = sections;
  index->local_start =
      static_cast<uint32_t *>(zorv_zalloc(zfile, (sections + 2) * sizeof(uint32_t)));
  index->global_start =
      static_cast<uint32_t *>(zorv_zalloc(zfile, (sections + 2) * sizeof(uint32_t)));
  index->section_symbols =
      static_cast<uint32_t *>(zorv_zalloc(zfile, (sections + 1) * sizeof(uint32_t)));
  index->local_ids =
      static_cast<uint32_t *>(zorv_alloc(zfile, (local_count + 1) * sizeof(uint32_t)));
  index->global_slots = static_cast<elf_link_hash_entry **>(
      zorv_alloc(zfile, (globals + 1) * sizeof(elf_link_hash_entry *)));
  if (index->local_start == nullptr || index->global_start == nullptr ||
      index->section_symbols == nullptr || index->local_ids == nullptr ||
      index->global_slots == nullptr)
    return nullptr;
  return index;
}

// Fills the arrays of an index from allocate_symbol_index. The locals are
// read once: their section numbers go into a dense array first, which the
// second walk reads. Nothing but memory is read: a worker may do it.
void fill_symbol_index(zorv *zfile, riscv_relax_symbol_index *index) {
  const Elf_Internal_Sym *locals = index->locals;
  elf_link_hash_entry **sym_hashes = index->sym_hashes;
  const uint32_t sections = index->sections;
  uint32_t *local_start = index->local_start;
  uint32_t *global_start = index->global_start;
  // The section a slot's entry is defined in, when it is one of this file's
  // headers; sections the link made in the file (its commons, say) have
  // none.
  auto slot_section = [&](size_t i) -> uint32_t {
    elf_link_hash_entry *h = sym_hashes[i];
    if (h == nullptr ||
        (h->root.type != zorv_link_hash_defined && h->root.type != zorv_link_hash_defweak))
      return sections;
    asection *def = h->root.u.def.section;
    if (def == nullptr || def->owner != zfile) return sections;
    const elf_section_data *esd = elf_section_data_of(def);
    if (esd == nullptr || esd->this_idx == 0) return sections;
    return esd->this_idx < sections ? esd->this_idx : sections;
  };
  std::vector<uint32_t> where(std::max(index->local_count, index->globals));
  std::vector<uint32_t> section_symbols;
  for (size_t i = 0; i < index->local_count; i++) {
    uint32_t shndx = locals[i].st_shndx;
    where[i] = shndx;
    if (shndx >= sections) continue;
    local_start[shndx + 1]++;
    if (ELF_ST_TYPE(locals[i].st_info) == STT_SECTION) {
      section_symbols.push_back(uint32_t(i));
      index->section_symbols[shndx]++;
    }
  }
  for (uint32_t s = 0; s < sections; s++)
    local_start[s + 1] += local_start[s];
  std::vector<uint32_t> fill(local_start, local_start + sections);
  for (uint32_t i : section_symbols) {
    index->local_ids[fill[where[i]]++] = i;
    where[i] = sections;
  }
  for (size_t i = 0; i < index->local_count; i++)
    if (where[i] < sections) index->local_ids[fill[where[i]]++] = uint32_t(i);
  for (size_t i = 0; i < index->globals; i++) {
    where[i] = slot_section(i);
    if (where[i] < sections) global_start[where[i] + 1]++;
  }
  for (uint32_t s = 0; s < sections; s++)
    global_start[s + 1] += global_start[s];
  fill.assign(global_start, global_start + sections);
  for (size_t i = 0; i < index->globals; i++)
    if (where[i] < sections) index->global_slots[fill[where[i]]++] = sym_hashes[i];
}

riscv_relax_symbol_index *relax_symbol_index(zorv *zfile, const Elf_Internal_Sym *locals,
                                             size_t local_count, size_t globals) {
  riscv_elf_object_data *tdata = riscv_elf_tdata(zfile);
  if (symbol_index_current(tdata->relax_symbols, zfile, locals, local_count, globals))
    return tdata->relax_symbols;
  riscv_relax_symbol_index *index = allocate_symbol_index(zfile, locals, local_count, globals);
  if (index == nullptr) return nullptr;
  fill_symbol_index(zfile, index);
  tdata->relax_symbols = index;
  return index;
}

// Whether `zfile` is an input relaxation works on.
bool relaxed_input(zorv *zfile) {
  return (zfile->flags & FILE_DYNAMIC) == 0 && zorv_get_flavour(zfile) == zorv_target_elf_flavour &&
         elf_tdata(zfile) != nullptr && riscv_elf_has_riscv_data(zfile);
}

// The local symbols and counts a cut in `zfile` indexes.
struct symbol_index_key {
  Elf_Internal_Sym *locals;
  size_t local_count; // those the cuts scan
  size_t globals;
};
symbol_index_key index_key(zorv *zfile) {
  Elf_Internal_Shdr *symtab_hdr = &elf_tdata(zfile)->symtab_hdr;
  auto *locals = reinterpret_cast<Elf_Internal_Sym *>(symtab_hdr->contents);
  size_t local_count = locals != nullptr ? kept_local_count(zfile) : 0;
  return {locals, std::min<size_t>(local_count, symtab_hdr->sh_info), global_slot_count(zfile)};
}

// Builds the symbol indexes of the link's inputs on the pool, before the
// first round: each is what the file's first cut would build, as the
// sections symbols are defined in stay as they are while relaxation runs.
// The memory comes from each file, taken here; the workers read the symbols
// and the slots' entries and write only their own index. A file whose local
// symbols are not read yet (they will be, and the index would not match
// them) is left to its first cut.
void prebuild_symbol_indexes(zorv_link_info *info) {
  if (util_thread_count() < 2) return;
  std::vector<std::pair<zorv *, riscv_relax_symbol_index *>> jobs;
  for (zorv *zfile = info->input_zorvs; zfile != nullptr; zfile = zfile->link.next) {
    if (!relaxed_input(zfile)) continue;
    const symbol_index_key key = index_key(zfile);
    if ((key.locals == nullptr && kept_local_count(zfile) != 0) ||
        symbol_index_current(riscv_elf_tdata(zfile)->relax_symbols, zfile, key.locals,
                             key.local_count, key.globals))
      continue;
    riscv_relax_symbol_index *index =
        allocate_symbol_index(zfile, key.locals, key.local_count, key.globals);
    if (index == nullptr) return;
    jobs.emplace_back(zfile, index);
  }
  util_parallel_for(jobs.size(),
                    [&](size_t i) { fill_symbol_index(jobs[i].first, jobs[i].second); });
  for (const auto &[zfile, index] : jobs)
    riscv_elf_tdata(zfile)->relax_symbols = index;
}

} // namespace

bool riscv_relax_remove_pieces(zorv *zfile, asection *sec, zorv_link_info *info,
                               riscv_pcgp_relocs *pcgp,
                               const std::vector<riscv_relax_piece> &pieces) {
  elf_section_data *esd = elf_section_data_of(sec);
  zorv_byte *contents = esd->this_hdr.contents;
  const zorv_vma old_size = sec->size;
  if (pieces.empty()) return true;
  if (contents == nullptr || !pieces_in_order(pieces, old_size)) {
    ZORV_ASSERT_FAIL();
    return true;
  }
  const cut_table cuts(pieces);
  _zorv_elf_record_section_cuts(zfile, sec, pieces.data(), pieces.size());
  // Each stretch between two pieces moves once.
  zorv_vma to = pieces.front().offset;
  for (size_t i = 0; i < pieces.size(); i++) {
    zorv_vma from = pieces[i].offset + pieces[i].count;
    zorv_vma until = i + 1 < pieces.size() ? pieces[i + 1].offset : old_size;
    std::memmove(contents + to, contents + from, until - from);
    to += until - from;
  }
  sec->size = old_size - cuts.total();

  const symbol_index_key key = index_key(zfile);
  Elf_Internal_Sym *locals = key.locals;
  unsigned int sec_index = _zorv_elf_section_to_index(zfile, sec);
  size_t globals = key.globals;
  size_t scanned_locals = key.local_count;
  riscv_relax_symbol_index *index =
      riscv_elf_has_riscv_data(zfile) ? relax_symbol_index(zfile, locals, scanned_locals, globals)
                                      : nullptr;
  if (index != nullptr && sec_index >= index->sections) index = nullptr;

  // Relocations against this section's own section symbol carry their
  // target in the addend, which must move like a symbol would. Those
  // symbols, from the index (which puts them first) when it has a few, so
  // that a relocation is told by its number without a look at the symbol it
  // names.
  constexpr size_t few = 4;
  std::array<unsigned long, few> own_section_symbols{};
  size_t own_count = 0;
  bool own_known = index != nullptr;
  if (index != nullptr)
    for (uint32_t k = index->local_start[sec_index], end = k + index->section_symbols[sec_index];
         k < end; k++) {
      uint32_t id = index->local_ids[k];
      if (id == 0 || ELF_ST_TYPE(locals[id].st_info) != STT_SECTION ||
          locals[id].st_shndx != sec_index)
        continue;
      if (own_count == few) {
        own_known = false;
        break;
      }
      own_section_symbols[own_count++] = id;
    }
  auto own_section_symbol = [&](unsigned long symndx) {
    if (own_known) {
      for (size_t k = 0; k < own_count; k++)
        if (own_section_symbols[k] == symndx) return true;
      return false;
    }
    return symndx != 0 && symndx < scanned_locals &&
           ELF_ST_TYPE(locals[symndx].st_info) == STT_SECTION &&
           locals[symndx].st_shndx == sec_index;
  };
  if (esd->relocs != nullptr) {
    const bool is64 = arch_size(zfile) == 64;
    size_t offset_hint = 0;
    size_t addend_hint = 0;
    for (uint32_t i = 0; i < sec->reloc_count; i++) {
      Elf_Internal_Rela *r = &esd->relocs[i];
      r->r_offset = offset_after(cuts, r->r_offset, old_size, &offset_hint);
      unsigned long symndx =
          is64 ? riscv_elf_r_sym<64>(r->r_info) : riscv_elf_r_sym<32>(r->r_info);
      if (own_section_symbol(symndx)) {
        zorv_vma addend = zorv_vma(r->r_addend);
        if (addend <= old_size) r->r_addend = int64_t(addend - cuts.before(addend, &addend_hint));
      }
    }
  }

  if (pcgp != nullptr) {
    size_t hint = 0;
    for (riscv_pcgp_lo_reloc *lo = pcgp->lo; lo != nullptr; lo = lo->next)
      lo->auipc_offset = offset_after(cuts, lo->auipc_offset, old_size, &hint);
    for (riscv_pcgp_hi_reloc *hi = pcgp->hi; hi != nullptr; hi = hi->next) {
      hi->auipc_offset = offset_after(cuts, hi->auipc_offset, old_size, &hint);
      if (hi->target_section == sec)
        hi->target_address = offset_after(cuts, hi->target_address, old_size, &hint);
    }
  }

  size_t hints[2] = {0, 0};
  if (index != nullptr) {
    // The section's symbols lie apart among the file's: fetched ahead.
    constexpr uint32_t ahead = 8;
    const uint32_t first = index->local_start[sec_index];
    const uint32_t last = index->local_start[sec_index + 1];
    for (uint32_t k = first; k < last && k < first + ahead; k++)
      __builtin_prefetch(&locals[index->local_ids[k]], 1);
    for (uint32_t k = first; k < last; k++) {
      if (k + ahead < last) __builtin_prefetch(&locals[index->local_ids[k + ahead]], 1);
      Elf_Internal_Sym &sym = locals[index->local_ids[k]];
      if (sym.st_shndx == sec_index)
        adjust_symbol_sweep(sym.st_value, sym.st_size, cuts, old_size, 1, hints);
    }
  } else {
    for (size_t i = 0; i < scanned_locals; i++) {
      Elf_Internal_Sym &sym = locals[i];
      if (sym.st_shndx == sec_index)
        adjust_symbol_sweep(sym.st_value, sym.st_size, cuts, old_size, 1, hints);
    }
  }

  // The entries of this section, once per slot that names them. With --wrap,
  // or with versioned names, two slots can hold one entry, which moves once;
  // otherwise (only a malformed file repeats a name) once per slot.
  std::vector<elf_link_hash_entry *> here;
  auto consider = [&](elf_link_hash_entry *h) {
    if (h != nullptr &&
        (h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak) &&
        h->root.u.def.section == sec)
      here.push_back(h);
  };
  if (index != nullptr) {
    for (uint32_t k = index->global_start[sec_index]; k < index->global_start[sec_index + 1]; k++)
      consider(index->global_slots[k]);
  } else {
    for (size_t i = 0; i < globals; i++)
      consider(elf_tdata(zfile)->sym_hashes[i]);
  }
  std::sort(here.begin(), here.end());
  for (size_t i = 0; i < here.size();) {
    elf_link_hash_entry *h = here[i];
    size_t j = i;
    while (j < here.size() && here[j] == h)
      j++;
    bool shared_slot = info->wrap_hash != nullptr || h->versioned == elf_versioned ||
                       h->versioned == elf_versioned_hidden;
    unsigned times = shared_slot ? 1 : unsigned(j - i);
    adjust_symbol_sweep(h->root.u.def.value, h->size, cuts, old_size, times, hints);
    i = j;
  }
  return true;
}

namespace {

// The R_RISCV_DELETE records one by one, for records out of order (which no
// assembler makes): each cut is made where the cuts before it have left it.
void apply_deletions_one_by_one(zorv *zfile, asection *sec, zorv_link_info *info,
                                Elf_Internal_Rela *relocs) {
  zorv_size_type deleted = 0;
  uint32_t count = sec->reloc_count;
  for (uint32_t i = 0; i < count; i++) {
    Elf_Internal_Rela *rel = &relocs[i];
    if (reloc_type(zfile, rel->r_info) != R_RISCV_DELETE) continue;
    // The next piece to cut lies further on: everything up to it moves now.
    Elf_Internal_Rela *next = nullptr;
    for (uint32_t j = i; j < count; j++) {
      if (reloc_type(zfile, relocs[j].r_info) == R_RISCV_DELETE &&
          relocs[j].r_offset > rel->r_offset) {
        next = &relocs[j];
        break;
      }
    }
    zorv_vma end = next != nullptr ? next->r_offset : sec->size;
    zorv_size_type bytes = zorv_size_type(rel->r_addend);
    // Pieces that overlap (only a malformed input makes them) are dropped.
    if (rel->r_offset <= end && bytes <= end - rel->r_offset && end <= sec->size) {
      riscv_relax_remove_bytes(zfile, sec, rel->r_offset, bytes, info, nullptr, deleted, end);
      deleted += bytes;
    }
    rel->r_info = reloc_info(zfile, 0, R_RISCV_NONE);
    if (next == nullptr) break;
    i = uint32_t(next - relocs) - 1;
  }
}

} // namespace

bool riscv_relax_apply_deletions(zorv *zfile, asection *sec, zorv_link_info *info,
                                 Elf_Internal_Rela *relocs,
                                 const std::vector<uint32_t> &deletions) {
  if (deletions.empty()) return true;
  std::vector<riscv_relax_piece> pieces;
  pieces.reserve(deletions.size());
  for (uint32_t i : deletions)
    pieces.push_back({relocs[i].r_offset, zorv_size_type(relocs[i].r_addend)});
  if (!pieces_in_order(pieces, sec->size)) {
    apply_deletions_one_by_one(zfile, sec, info, relocs);
    return true;
  }
  for (uint32_t i : deletions)
    relocs[i].r_info = reloc_info(zfile, 0, R_RISCV_NONE);
  return riscv_relax_remove_pieces(zfile, sec, info, nullptr, pieces);
}

// ---------------------------------------------------------------------------
// The relaxations

bool _zorv_riscv_relax_call(zorv *zfile, asection *sec, asection *sym_sec, zorv_link_info *info,
                            Elf_Internal_Rela *rel, zorv_vma symval, zorv_vma max_alignment,
                            zorv_vma, bool *again, riscv_pcgp_relocs *pcgp, bool) {
  zorv_vma foff = symval - (sec_addr(sec) + rel->r_offset);
  // Within one output section only its own alignment can still come in
  // between; across sections any alignment of the output can.
  if (riscv_valid_jtype_imm(foff)) {
    if (sym_sec->output_section == sec->output_section &&
        !zorv_is_abs_section(sym_sec->output_section))
      max_alignment = power_of_two(sym_sec->output_section->alignment_power);
    foff += int64_t(foff) < 0 ? -max_alignment : max_alignment;
  }
  bool near_zero = symval + 0x800 < 0x1000;
  if (!riscv_valid_jtype_imm(foff) && !(!zorv_link_pic(info) && near_zero)) return true;

  zorv_byte *contents = kept_contents(sec);
  if (contents == nullptr || !fits(sec, rel->r_offset, 8)) return true;
  uint32_t jalr = riscv_read_insn32(contents + rel->r_offset + 4);
  unsigned rd = (jalr & riscv_rd_mask) >> 7;
  // c.jal (rd ra) only exists on RV32.
  bool rd_fits_cj = rd == 0 || (rd == 1 && arch_size(zfile) == 32);

  unsigned type;
  zorv_size_type len;
  if (has_rvc(zfile) && riscv_valid_cjtype_imm(foff) && rd_fits_cj) {
    type = R_RISCV_RVC_JUMP;
    len = 2;
    zorv_put_le16(rd == 0 ? riscv_match_c_j : riscv_match_c_jal, contents + rel->r_offset);
  } else if (riscv_valid_jtype_imm(foff)) {
    type = R_RISCV_JAL;
    len = 4;
    riscv_write_insn32(contents + rel->r_offset, riscv_opcode_jal | rd << 7);
  } else {
    // jalr rd, lo(target)(x0): the target is within 2 KiB of address 0.
    type = R_RISCV_LO12_I;
    len = 4;
    riscv_write_insn32(contents + rel->r_offset, riscv_opcode_jalr | rd << 7);
  }
  set_type(zfile, rel, type);
  *again = true;
  return relax_delete(zfile, sec, rel->r_offset + len, 8 - len, info, pcgp, rel + 1);
}

bool _zorv_riscv_relax_lui(zorv *zfile, asection *sec, asection *sym_sec, zorv_link_info *info,
                           Elf_Internal_Rela *rel, zorv_vma symval, zorv_vma max_alignment,
                           zorv_vma reserve_size, bool *again, riscv_pcgp_relocs *pcgp,
                           bool undefined_weak) {
  asection *gp_sec = nullptr;
  zorv_vma gp = call_global_pointer(info, pcgp, &gp_sec);
  zorv_byte *contents = kept_contents(sec);
  if (contents == nullptr || !fits(sec, rel->r_offset, 4)) return true;

  unsigned type = reloc_type(zfile, rel->r_info);
  if (gp_reachable(info, sym_sec, symval, max_alignment, reserve_size, gp, gp_sec,
                   undefined_weak)) {
    switch (type) {
    case R_RISCV_LO12_I:
      set_type(zfile, rel, R_RISCV_GPREL_I);
      return true;
    case R_RISCV_LO12_S:
      set_type(zfile, rel, R_RISCV_GPREL_S);
      return true;
    case R_RISCV_HI20:
      // The lui goes; the relocation itself records the cut.
      *again = true;
      return relax_delete(zfile, sec, rel->r_offset, 4, info, pcgp, rel);
    default:
      ZORV_FAIL();
    }
  }

  // Otherwise a lui whose high part c.lui can hold shrinks to it, as long as
  // it still could if the data moved by a segment gap.
  if (has_rvc(zfile) && type == R_RISCV_HI20) {
    zorv_vma hi = riscv_const_high_part(symval);
    if (!riscv_valid_citype_lui_imm(hi) ||
        !riscv_valid_citype_lui_imm(hi + data_segment_alignment(info)))
      return true;
    uint32_t lui = riscv_read_insn32(contents + rel->r_offset);
    unsigned rd = (lui & riscv_rd_mask) >> 7;
    // c.lui with rd x0 is a hint and with x2 is c.addi16sp.
    if (rd == 0 || rd == 2) return true;
    riscv_write_insn32(contents + rel->r_offset, (lui & riscv_rd_mask) | riscv_match_c_lui);
    set_type(zfile, rel, R_RISCV_RVC_LUI);
    *again = true;
    return relax_delete(zfile, sec, rel->r_offset + 2, 2, info, pcgp, rel + 1);
  }
  return true;
}

bool _zorv_riscv_relax_tls_le(zorv *zfile, asection *sec, asection *, zorv_link_info *info,
                              Elf_Internal_Rela *rel, zorv_vma symval, zorv_vma, zorv_vma,
                              bool *again, riscv_pcgp_relocs *pcgp, bool) {
  // Only an offset from the thread pointer without a high part can drop it.
  if (riscv_tpoff(info, symval) + 0x800 >= 0x1000) return true;
  if (kept_contents(sec) == nullptr || !fits(sec, rel->r_offset, 4)) return true;
  switch (reloc_type(zfile, rel->r_info)) {
  case R_RISCV_TPREL_LO12_I:
    set_type(zfile, rel, R_RISCV_TPREL_I);
    return true;
  case R_RISCV_TPREL_LO12_S:
    set_type(zfile, rel, R_RISCV_TPREL_S);
    return true;
  case R_RISCV_TPREL_HI20:
  case R_RISCV_TPREL_ADD:
    *again = true;
    return relax_delete(zfile, sec, rel->r_offset, 4, info, pcgp, rel);
  default:
    ZORV_FAIL();
  }
}

bool _zorv_riscv_relax_pc(zorv *zfile, asection *sec, asection *sym_sec, zorv_link_info *info,
                          Elf_Internal_Rela *rel, zorv_vma symval, zorv_vma max_alignment,
                          zorv_vma reserve_size, bool *again, riscv_pcgp_relocs *pcgp,
                          bool undefined_weak) {
  asection *gp_sec = nullptr;
  zorv_vma gp = call_global_pointer(info, pcgp, &gp_sec);
  if (kept_contents(sec) == nullptr || !fits(sec, rel->r_offset, 4)) return true;

  // A low half names the auipc; its target is the auipc's.
  riscv_pcgp_hi_reloc hi_reloc{};
  unsigned type = reloc_type(zfile, rel->r_info);
  switch (type) {
  case R_RISCV_PCREL_LO12_I:
  case R_RISCV_PCREL_LO12_S: {
    zorv_vma hi_sec_off = symval - sec_addr(sym_sec) - zorv_vma(rel->r_addend);
    riscv_pcgp_hi_reloc *hi = riscv_find_pcgp_hi_reloc(pcgp, hi_sec_off);
    if (hi == nullptr) {
      // The high half comes later: it must stay as it is.
      record_pcgp_lo_reloc(pcgp, hi_sec_off);
      return true;
    }
    hi_reloc = *hi;
    symval = hi->target_address;
    sym_sec = hi->target_section;
    undefined_weak = hi->target_weak_undefined;
    break;
  }
  case R_RISCV_PCREL_HI20:
    // Code and merged data may still move relative to gp.
    if (!undefined_weak && (sym_sec->flags & (SEC_MERGE | SEC_CODE)) != 0) return true;
    if (riscv_find_pcgp_lo_reloc(pcgp, rel->r_offset)) return true;
    break;
  default:
    ZORV_FAIL();
  }

  if (!gp_reachable(info, sym_sec, symval, max_alignment, reserve_size, gp, gp_sec, undefined_weak))
    return true;
  switch (type) {
  case R_RISCV_PCREL_LO12_I:
  case R_RISCV_PCREL_LO12_S:
    rel->r_info = reloc_info(zfile, hi_reloc.symbol_index,
                             type == R_RISCV_PCREL_LO12_I ? R_RISCV_GPREL_I : R_RISCV_GPREL_S);
    rel->r_addend += int64_t(hi_reloc.auipc_addend);
    return true;
  default: // R_RISCV_PCREL_HI20
    record_pcgp_hi_reloc(pcgp, rel->r_offset, zorv_vma(rel->r_addend), symval,
                         reloc_symbol(zfile, rel->r_info), sym_sec, undefined_weak);
    *again = true;
    relax_delete(zfile, sec, rel->r_offset, 4, info, pcgp, rel);
    return true;
  }
}

bool _zorv_riscv_relax_align(zorv *zfile, asection *sec, asection *sym_sec, zorv_link_info *info,
                             Elf_Internal_Rela *rel, zorv_vma symval, zorv_vma, zorv_vma, bool *,
                             riscv_pcgp_relocs *pcgp, bool) {
  const zorv_size_type present = zorv_size_type(rel->r_addend);
  // The smallest power of two above the padding; 0 when there is none.
  zorv_vma alignment = 1;
  while (alignment != 0 && alignment <= present)
    alignment <<= 1;
  const zorv_vma start = symval - present;
  const zorv_vma needed =
      alignment != 0 ? (((start - 1) & ~(alignment - 1)) + alignment) - start : 0;
  riscv_relax_set_alignment_handled(sec);

  zorv_byte *contents = kept_contents(sec);
  bool padding_inside = fits(sec, rel->r_offset, present) && (present == 0 || contents != nullptr);
  if (present < needed || alignment == 0 || !padding_inside) {
    _zorv_error_handler("%pB(%pA+%#lx): %ld bytes required for alignment to %ld-byte boundary, "
                        "but only %ld present",
                        zfile, sym_sec, (unsigned long)rel->r_offset, (long)needed, (long)alignment,
                        (long)present);
    zorv_set_error(zorv_error_bad_value);
    return false;
  }

  rel->r_info = reloc_info(zfile, 0, R_RISCV_NONE);
  if (needed == present) return true;
  // Within a sweep the bytes have not moved yet.
  zorv_byte *pad =
      contents + rel->r_offset + (pcgp != nullptr && pcgp->sweep != nullptr ? pcgp->sweep->cut : 0);
  zorv_size_type pos = 0;
  for (; pos + 4 <= needed; pos += 4)
    riscv_write_insn32(pad + pos, riscv_nop);
  if (pos < needed) zorv_put_le16(riscv_c_nop, pad + pos);
  return riscv_relax_delete_now(zfile, sec, rel->r_offset + needed, present - needed, info, pcgp,
                                nullptr);
}

// ---------------------------------------------------------------------------
// The operation

// The relocations each pass may act on in one section, by index: for pass 0
// those of a relaxable kind (whether R_RISCV_RELAX follows or not) and
// R_RISCV_DELETE; for the later passes R_RISCV_ALIGN and R_RISCV_DELETE.
// Relaxing only ever retypes a listed relocation or the R_RISCV_RELAX beside
// it, and of the types it writes only R_RISCV_LO12_I (a call reaching from
// x0) is relaxable again, written where a call was; so lists made from a
// section's relocations hold every relocation any later call can act on.
// Each call checks the listed relocations' types again and drops those no
// pass can act on any more. Most sections (debug data, most data) have
// nothing listed and are passed over without a look at their relocations.
// The lists stand for the relocations they were made from: those the
// section keeps (`relocs`), or, when it keeps none, those read anew from the
// file on each call; a section whose kept relocations or count are other
// than that is looked at again, unless its lists were empty and made while
// it kept none (list_marked_empty).
struct riscv_relax_section_work {
  const Elf_Internal_Rela *relocs;
  uint32_t reloc_count;
  bool made;
  uint32_t count[2];
  uint32_t *at[2];
  // One more than the section's job in the link's lookahead; 0 for none.
  uint32_t lookahead_job;
};

// The lists of every section of a file, by the section's number among the
// file's sections (asection::index): found without a look at the section's
// data. The slots follow the header in the same block, so that a slot's
// place is known from the header's address alone.
struct alignas(alignof(riscv_relax_section_work)) riscv_relax_work {
  uint32_t sections; // the file's section count the table was made for
};

namespace {

riscv_relax_section_work *work_slots(riscv_relax_work *work) {
  return reinterpret_cast<riscv_relax_section_work *>(work + 1);
}
static_assert(sizeof(riscv_relax_work) % alignof(riscv_relax_section_work) == 0);

// The lists of `sec`, made or not yet; null when the file has no slot for
// the section (its lists are then made for each call). An input's sections
// keep their numbers, and a number is never given twice: a section made
// after the table finds it grown, with the slots made so far kept.
riscv_relax_section_work *section_work(zorv *zfile, asection *sec) {
  riscv_elf_object_data *tdata = riscv_elf_tdata(zfile);
  const uint32_t sections = zfile->section_count;
  riscv_relax_work *work = tdata->relax_work;
  if (work == nullptr || (sec->index >= work->sections && sec->index < sections)) {
    auto *grown = static_cast<riscv_relax_work *>(zorv_zalloc(
        zfile, sizeof *work + zorv_size_type(sections) * sizeof(riscv_relax_section_work)));
    if (grown == nullptr) return nullptr;
    grown->sections = sections;
    if (work != nullptr)
      memcpy(work_slots(grown), work_slots(work),
             size_t(work->sections) * sizeof(riscv_relax_section_work));
    tdata->relax_work = work = grown;
  }
  if (sec->index >= work->sections) return nullptr;
  return &work_slots(work)[sec->index];
}

bool lists_current(const riscv_relax_section_work &w, const asection *sec) {
  return w.made && w.reloc_count == sec->reloc_count &&
         w.relocs == elf_section_data_of(sec)->relocs;
}

// The marks on the section itself that a list of it was found empty while
// its relocations were not kept (bit 0 pass 0's, bit 1 that of the later
// passes): a later call passes the section over at once, without a look at
// its lists or section data, which lie elsewhere in memory. Only relaxation
// changes relocations while it runs, and it acts on none of a section with
// nothing listed, so the records stay those the lists were made from even
// should the section keep them later (the count of an input section's
// relocations stays as read).
bool list_marked_empty(const asection *sec, unsigned list) {
  return (list == 0 ? sec->format_flag1 : sec->format_flag2) != 0;
}
void mark_empty_lists(asection *sec, const riscv_relax_section_work &w) {
  if (w.relocs != nullptr || elf_section_data_of(sec)->relocs != nullptr) return;
  sec->format_flag1 = w.count[0] == 0;
  sec->format_flag2 = w.count[1] == 0;
}

// The lists a relocation of each type below 128 belongs in (those above
// belong in none), without and with position-independent output: bit 0
// pass 0's, bit 1 that of the later passes.
constexpr auto acting_lists_table = [] {
  std::array<std::array<uint8_t, 128>, 2> table{};
  for (unsigned pic = 0; pic < 2; pic++)
    for (unsigned type = 0; type < 128; type++) {
      uint8_t lists = pass0_kind(type, pic != 0) != relax_kind::none ? 0b01 : 0;
      if (type == R_RISCV_ALIGN) lists = 0b10;
      if (type == R_RISCV_DELETE) lists = 0b11;
      table[pic][type] = lists;
    }
  return table;
}();
static_assert(R_RISCV_DELETE < 128 && R_RISCV_ALIGN < 128);

unsigned acting_lists(unsigned type, bool pic) {
  return type < 128 ? acting_lists_table[pic][type] : 0;
}

// Whether list `list` (0 for pass 0, 1 for the later passes) may act on a
// relocation of `type`.
bool pass_may_act(unsigned list, unsigned type, bool pic) {
  return (acting_lists(type, pic) >> list & 1) != 0;
}

// Makes the lists of `w` from `relocs`: into `scratch` (two vectors) when
// given, else into the file's memory. Most sections have nothing to list,
// which one look at each relocation finds.
bool make_lists(zorv *zfile, const asection *sec, const Elf_Internal_Rela *relocs, bool pic,
                riscv_relax_section_work *w, std::vector<uint32_t> *scratch) {
  const bool is64 = arch_size(zfile) == 64;
  auto lists_of = [&](const Elf_Internal_Rela &r) {
    return acting_lists(is64 ? riscv_elf_r_type<64>(r.r_info) : riscv_elf_r_type<32>(r.r_info),
                        pic);
  };
  uint32_t count[2] = {0, 0};
  for (uint32_t i = 0; i < sec->reloc_count; i++) {
    unsigned lists = lists_of(relocs[i]);
    count[0] += lists & 1;
    count[1] += lists >> 1;
  }
  for (unsigned list = 0; list < 2; list++) {
    w->count[list] = 0;
    if (scratch != nullptr) {
      scratch[list].resize(count[list]);
      w->at[list] = scratch[list].data();
    } else if (count[list] == 0) {
      w->at[list] = nullptr;
    } else {
      w->at[list] = static_cast<uint32_t *>(zorv_alloc(zfile, count[list] * sizeof(uint32_t)));
      if (w->at[list] == nullptr) return false;
    }
  }
  if (count[0] + count[1] != 0)
    for (uint32_t i = 0; i < sec->reloc_count; i++) {
      unsigned lists = lists_of(relocs[i]);
      for (unsigned list = 0; list < 2; list++)
        if ((lists >> list & 1) != 0) w->at[list][w->count[list]++] = i;
    }
  w->reloc_count = sec->reloc_count;
  w->made = true;
  return true;
}

// The visitor of nothing_to_list: whether none of `count` relocations
// belongs in a list, `lists` being the row of acting_lists_table in force.
template <unsigned ArchSize> bool none_listed(void *lists, const uint64_t *r_info, size_t count) {
  const auto &row = *static_cast<const std::array<uint8_t, 128> *>(lists);
  unsigned listed = 0;
  for (size_t i = 0; i < count; i++) {
    unsigned type = riscv_elf_r_type<ArchSize>(r_info[i]);
    listed |= type < 128 ? row[type] : 0;
  }
  return listed == 0;
}

// Whether make_lists would list nothing for either pass in `sec`, told from
// the r_info words of the relocation records where the file is mapped, a run
// at a time, without an array of the relocations. False also when it cannot
// be told that way (the relocations are kept already, or odd, or the file is
// not mapped): they are then read and listed as usual.
bool nothing_to_list(zorv *zfile, asection *sec, bool pic) {
  std::array<uint64_t, 512> scratch;
  void *row = const_cast<std::array<uint8_t, 128> *>(&acting_lists_table[pic]);
  return _zorv_elf_link_visit_mapped_reloc_infos(
      zfile, sec, scratch.data(), scratch.size(),
      arch_size(zfile) == 64 ? none_listed<64> : none_listed<32>, row);
}

} // namespace

// The first round of pass 0 looks at the relocation records of every section
// whose relocations are not kept, mostly to find that no pass can act on any
// of them (debugging data, most data): a look at the file and nothing else.
// A helper thread takes those looks ahead of the round, from where the file
// is mapped whole, sections never loaded first, as the round comes to them
// last. A section's look is made by whoever claims it first; the round asks
// for the answer where it would have looked itself, takes it when the
// section's records are still those planned, and otherwise (or when the
// helper has not claimed the section yet) looks itself. The answer is what
// the look would have given: the same bytes of the same file, the same
// checks; so nothing the link does depends on who gave it. The helper
// touches only its jobs, the file's map and the answers' states, and gives
// the pages of the large runs it read back to the system at once, as the
// round would have mapped those for the moment only. One helper keeps well
// ahead of the round; more would each stop the others at every page given
// back, to flush their address translations. It is stopped when the round
// ends, and at the latest when the link's table is freed, before the inputs
// (and their maps) are closed.
struct riscv_relax_lookahead {
  struct job {
    elf_reloc_info_plan plan;
    const zorv_byte *bytes[2]; // the runs where the file is mapped
    bool is64;
  };
  enum state : uint8_t { open, busy, nothing, something, claimed };

  const std::array<uint8_t, 128> *row; // of acting_lists_table
  std::vector<job> jobs;
  std::unique_ptr<std::atomic<uint8_t>[]> states;
  std::atomic<size_t> next{0};
  std::thread helper;
};

namespace {

// Fewer sections to look at than this are looked at faster than a helper starts.
constexpr size_t lookahead_minimum_jobs = 64;

void run_lookahead_helper(riscv_relax_lookahead *ahead) {
  std::array<uint64_t, 512> scratch;
  void *row = const_cast<std::array<uint8_t, 128> *>(ahead->row);
  for (;;) {
    size_t i = ahead->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= ahead->jobs.size()) return;
    uint8_t open = riscv_relax_lookahead::open;
    if (!ahead->states[i].compare_exchange_strong(open, riscv_relax_lookahead::busy,
                                                  std::memory_order_acquire))
      continue;
    const riscv_relax_lookahead::job &job = ahead->jobs[i];
    bool nothing = true;
    for (unsigned r = 0; r < job.plan.count && nothing; r++)
      nothing = _zorv_elf_link_visit_reloc_info_run(
          job.plan, job.plan.runs[r], job.bytes[r], scratch.data(), scratch.size(),
          job.is64 ? none_listed<64> : none_listed<32>, row);
    ahead->states[i].store(nothing ? riscv_relax_lookahead::nothing
                                   : riscv_relax_lookahead::something,
                           std::memory_order_release);
    for (unsigned r = 0; r < job.plan.count; r++)
      if (job.plan.runs[r].size >= _zorv_mmap_threshold)
        _zorv_release_mapped_pages(job.bytes[r], job.plan.runs[r].size);
  }
}

// The job of `sec` for the lookahead, when its look can be taken ahead.
bool make_lookahead_job(zorv *zfile, asection *sec, riscv_relax_lookahead::job *job) {
  if (!_zorv_elf_link_plan_reloc_infos(zfile, sec, &job->plan)) return false;
  for (unsigned r = 0; r < job->plan.count; r++) {
    job->bytes[r] = _zorv_mapped_bytes(zfile, job->plan.runs[r].offset, job->plan.runs[r].size);
    if (job->bytes[r] == nullptr) return false;
  }
  job->is64 = arch_size(zfile) == 64;
  return true;
}

// Starts the helper on the sections of the link's inputs that the round
// will look at; nothing when there are too few or the link may use one
// thread only. The pool's workers sleep while the round runs, so the helper
// is the link's second thread.
void start_lookahead(riscv_elf_link_hash_table *htab, zorv_link_info *info, bool pic) {
  if (util_thread_count() < 2) return;
  auto ahead = std::make_unique<riscv_relax_lookahead>();
  ahead->row = &acting_lists_table[pic];
  std::vector<std::pair<riscv_relax_section_work *, bool>> slots;
  for (zorv *zfile = info->input_zorvs; zfile != nullptr; zfile = zfile->link.next) {
    if (!relaxed_input(zfile)) continue;
    for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
      if (riscv_relax_alignment_handled(sec) || sec->reloc_count == 0 ||
          (sec->flags & SEC_RELOC) == 0 || (sec->flags & SEC_HAS_CONTENTS) == 0 ||
          sec->output_section == nullptr || elf_section_data_of(sec) == nullptr ||
          elf_section_data_of(sec)->relocs != nullptr || list_marked_empty(sec, 0))
        continue;
      riscv_relax_lookahead::job job;
      if (!make_lookahead_job(zfile, sec, &job)) continue;
      riscv_relax_section_work *work = section_work(zfile, sec);
      if (work == nullptr || work->made) continue;
      slots.emplace_back(work, (sec->flags & SEC_ALLOC) != 0);
      ahead->jobs.push_back(job);
    }
  }
  if (ahead->jobs.size() < lookahead_minimum_jobs) return;
  // Sections never loaded (debugging data) first: the round comes to them last.
  std::vector<riscv_relax_lookahead::job> jobs;
  jobs.reserve(ahead->jobs.size());
  for (bool loaded : {false, true})
    for (size_t i = 0; i < slots.size(); i++)
      if (slots[i].second == loaded) {
        slots[i].first->lookahead_job = uint32_t(jobs.size() + 1);
        jobs.push_back(ahead->jobs[i]);
      }
  ahead->jobs = std::move(jobs);
  ahead->states = std::make_unique<std::atomic<uint8_t>[]>(ahead->jobs.size());
  for (size_t i = 0; i < ahead->jobs.size(); i++)
    ahead->states[i].store(riscv_relax_lookahead::open, std::memory_order_relaxed);
  try {
    ahead->helper = std::thread(run_lookahead_helper, ahead.get());
  } catch (...) {
    // No thread to be had: the round looks itself.
    return;
  }
  htab->relax_lookahead = ahead.release();
}

// What nothing_to_list says of `sec`, taken from the lookahead when the
// helper has looked or is looking at the section as it is now.
bool nothing_to_list_ahead(riscv_elf_link_hash_table *htab, zorv *zfile, asection *sec,
                           bool pic, const riscv_relax_section_work &work) {
  riscv_relax_lookahead *ahead = htab->relax_lookahead;
  if (ahead == nullptr || work.lookahead_job == 0 || work.lookahead_job > ahead->jobs.size())
    return nothing_to_list(zfile, sec, pic);
  size_t i = work.lookahead_job - 1;
  uint8_t state = riscv_relax_lookahead::open;
  if (ahead->states[i].compare_exchange_strong(state, riscv_relax_lookahead::claimed,
                                               std::memory_order_acquire))
    return nothing_to_list(zfile, sec, pic);
  while (state == riscv_relax_lookahead::busy) {
    std::this_thread::yield();
    state = ahead->states[i].load(std::memory_order_acquire);
  }
  if (!_zorv_elf_link_plan_current(zfile, sec, ahead->jobs[i].plan))
    return nothing_to_list(zfile, sec, pic);
  return state == riscv_relax_lookahead::nothing;
}

} // namespace

void riscv_relax_finish_lookahead(riscv_elf_link_hash_table *htab) {
  riscv_relax_lookahead *ahead = htab->relax_lookahead;
  if (ahead != nullptr && ahead->helper.joinable()) ahead->helper.join();
}

void riscv_relax_stop_lookahead(riscv_elf_link_hash_table *htab) {
  std::unique_ptr<riscv_relax_lookahead> ahead(htab->relax_lookahead);
  htab->relax_lookahead = nullptr;
  if (ahead == nullptr) return;
  ahead->next.store(ahead->jobs.size(), std::memory_order_relaxed);
  if (ahead->helper.joinable()) ahead->helper.join();
}

namespace {

// Whether pass 1 may collect its cuts: every R_RISCV_ALIGN is against no
// symbol, and their paddings ascend without overlapping inside the section.
// `at` lists every R_RISCV_ALIGN of the section, ascending.
bool alignments_in_order(const zorv *zfile, const asection *sec, const Elf_Internal_Rela *relocs,
                         const uint32_t *at, uint32_t count) {
  std::vector<riscv_relax_piece> paddings;
  for (uint32_t k = 0; k < count; k++) {
    const Elf_Internal_Rela &r = relocs[at[k]];
    if (reloc_type(zfile, r.r_info) != R_RISCV_ALIGN) continue;
    if (reloc_symbol(zfile, r.r_info) != 0) return false;
    paddings.push_back({r.r_offset, zorv_size_type(r.r_addend)});
  }
  return pieces_in_order(paddings, sec->size);
}

} // namespace

bool _zorv_riscv_relax_section(zorv *zfile, asection *sec, zorv_link_info *info, bool *again) {
  *again = false;
  riscv_elf_link_hash_table *htab = riscv_elf_hash_table(info);
  if (zorv_link_relocatable(info) || htab == nullptr || !riscv_elf_has_riscv_data(zfile) ||
      riscv_relax_alignment_handled(sec) || sec->reloc_count == 0 ||
      (sec->flags & SEC_RELOC) == 0 || (sec->flags & SEC_HAS_CONTENTS) == 0 ||
      sec->output_section == nullptr || elf_section_data_of(sec) == nullptr ||
      (info->disable_target_specific_optimizations != 0 && info->relax_pass == 0) ||
      (htab->segment_phase != nullptr && *htab->segment_phase == 4))
    return true;

  // The size before any byte goes: the map shows what relaxation saved.
  if (sec->rawsize == 0) sec->rawsize = sec->size;

  // Meeting the first section again starts a new round: gp's neighbours may
  // have moved. The first round of pass 0 has the looks at the sections'
  // records taken ahead.
  if (htab->first_relaxed_section == nullptr) {
    htab->first_relaxed_section = sec;
    if (info->relax_pass == 0) start_lookahead(htab, info, zorv_link_pic(info));
    prebuild_symbol_indexes(info);
  } else if (htab->first_relaxed_section == sec) {
    htab->gp_range_alignment = ~uint64_t(0);
    riscv_relax_stop_lookahead(htab);
  }
  if (info->relax_pass != 0) riscv_relax_stop_lookahead(htab);

  if (htab->largest_alignment == ~uint64_t(0)) htab->largest_alignment = largest_alignment(info);
  const zorv_vma max_alignment = htab->largest_alignment;
  const bool pic = zorv_link_pic(info);
  const unsigned list = info->relax_pass == 0 ? 0 : 1;

  if (list_marked_empty(sec, list)) return true;
  riscv_relax_section_work *work = section_work(zfile, sec);
  if (work != nullptr && lists_current(*work, sec) && work->count[list] == 0) return true;

  elf_section_data *esd = elf_section_data_of(sec);
  // Most sections with relocations (debug data, most data) have nothing any
  // pass can act on. Their empty lists are made from a look at the records,
  // so that their relocations are not kept: the final link reads them.
  if (work != nullptr && !lists_current(*work, sec) && esd->relocs == nullptr &&
      nothing_to_list_ahead(htab, zfile, sec, pic, *work)) {
    *work = {nullptr, sec->reloc_count, true, {0, 0}, {nullptr, nullptr}, work->lookahead_job};
    mark_empty_lists(sec, *work);
    return true;
  }
  Elf_Internal_Rela *relocs = esd->relocs;
  if (relocs == nullptr)
    relocs = _zorv_elf_link_read_relocs(zfile, sec, nullptr, nullptr, info->keep_memory);
  if (relocs == nullptr) return false;

  riscv_relax_section_work unkept{};
  std::vector<uint32_t> scratch[2];
  if (work == nullptr) {
    work = &unkept;
    make_lists(zfile, sec, relocs, pic, work, scratch);
  } else if (!lists_current(*work, sec)) {
    work->made = false;
    if (!make_lists(zfile, sec, relocs, pic, work, nullptr)) {
      if (esd->relocs != relocs) std::free(relocs);
      return false;
    }
  }
  uint32_t *at = work->at[list];
  const uint32_t listed = work->count[list];

  riscv_pcgp_relocs pcgp{};
  // Pass 1 collects its cuts and makes them at the end, when the alignments
  // lie in order as assemblers leave them; each is relaxed where the cuts
  // before it have brought it.
  riscv_relax_sweep sweep;
  const zorv_vma size_before = sec->size;
  if (info->relax_pass == 1 && alignments_in_order(zfile, sec, relocs, at, listed))
    pcgp.sweep = &sweep;
  // The R_RISCV_DELETE records, ascending: those listed, and those the
  // relaxations make of a listed relocation or of the R_RISCV_RELAX beside it.
  std::vector<uint32_t> deletions;
  uint32_t still = 0;
  bool ok = true;
  bool kept = false;
  // The listed records lie apart in the section's array: fetched ahead.
  constexpr uint32_t ahead = 8;
  for (uint32_t k = 0; k < listed && k < ahead; k++)
    __builtin_prefetch(&relocs[at[k]]);
  for (uint32_t k = 0; k < listed && ok; k++) {
    if (k + ahead < listed) __builtin_prefetch(&relocs[at[k + ahead]]);
    const uint32_t i = at[k];
    unsigned type = reloc_type(zfile, relocs[i].r_info);
    if (!pass_may_act(list, type, pic)) continue;
    at[still++] = i;
    if (type == R_RISCV_DELETE) {
      deletions.push_back(i);
      continue;
    }
    relax_kind kind = relax_kind::none;
    if (info->relax_pass == 0) {
      kind = pass0_kind(type, pic);
      // Only what the assembler marked relaxable.
      if (i + 1 >= sec->reloc_count || reloc_type(zfile, relocs[i + 1].r_info) != R_RISCV_RELAX ||
          relocs[i].r_offset != relocs[i + 1].r_offset)
        continue;
    } else if (info->relax_pass == 1) {
      kind = relax_kind::align;
    } else {
      continue;
    }

    // Once kept, the data stays for the rest of the call.
    if (!kept && !keep_section_data(zfile, sec, &relocs)) {
      ok = false;
      break;
    }
    kept = true;
    Elf_Internal_Rela *rel = &relocs[i];
    const zorv_vma offset = rel->r_offset;
    if (pcgp.sweep != nullptr) rel->r_offset -= sweep.cut;
    relax_target target;
    if (resolve_target(zfile, sec, info, rel, kind, &target))
      ok = relax_function(kind)(zfile, sec, target.sec, info, rel, target.value, max_alignment,
                                target.reserve_size, again, &pcgp, target.undefined_weak);
    if (pcgp.sweep != nullptr) rel->r_offset = offset;
    // Pass 0 records its cuts in the relocation or the R_RISCV_RELAX beside it.
    if (info->relax_pass == 0)
      for (uint32_t d = i; d < i + 2; d++)
        if (reloc_type(zfile, relocs[d].r_info) == R_RISCV_DELETE) deletions.push_back(d);
  }

  if (!sweep.pieces.empty()) {
    // Also after a failure: the cuts made so far stand.
    sec->size = size_before;
    riscv_relax_remove_pieces(zfile, sec, info, &pcgp, sweep.pieces);
  }
  if (ok) ok = riscv_relax_apply_deletions(zfile, sec, info, relocs, deletions);
  if (esd->relocs != relocs) std::free(relocs);
  riscv_free_pcgp_relocs(&pcgp);
  // After a failure the lists are made again should there be another call.
  work->count[list] = still;
  work->relocs = esd->relocs;
  work->made = ok;
  if (ok && work != &unkept) mark_empty_lists(sec, *work);
  return ok;
}

// ---------------------------------------------------------------------------
// --emit-relocs

unsigned riscv_relax_file_type(unsigned type) {
  switch (type) {
  case R_RISCV_DELETE:
    return R_RISCV_NONE;
  case R_RISCV_RVC_LUI:
    return riscv_file_rvc_lui;
  case R_RISCV_GPREL_I:
  case R_RISCV_GPREL_S:
    // No file type says "relative to gp", and a low-part type would make a
    // tool that applies it again write the symbol's own low bits over the
    // gp offset.
    return R_RISCV_NONE;
  case R_RISCV_TPREL_I:
    return R_RISCV_TPREL_LO12_I;
  case R_RISCV_TPREL_S:
    return R_RISCV_TPREL_LO12_S;
  default:
    return type;
  }
}

bool _zorv_riscv_emit_relocs(zorv *output, asection *input_sec, Elf_Internal_Shdr *rel_hdr,
                             Elf_Internal_Rela *relocs, elf_link_hash_entry **hashes) {
  // Only what the default operation will write: the header's entries.
  uint64_t entries = rel_hdr->sh_entsize != 0 ? rel_hdr->sh_size / rel_hdr->sh_entsize : 0;
  uint64_t count = entries * get_elf_backend_data(output)->s->int_rels_per_ext_rel;
  for (uint64_t i = 0; i < count; i++) {
    unsigned type = reloc_type(output, relocs[i].r_info);
    unsigned file_type = riscv_relax_file_type(type);
    if (file_type != type) set_type(output, &relocs[i], file_type);
  }
  return _zorv_elf_link_output_relocs(output, input_sec, rel_hdr, relocs, hashes);
}
