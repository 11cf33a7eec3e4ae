// Relocating one RISC-V input section in a final link.
//
// The ELF linker hands over each input section with relocations, its
// contents in memory and its relocation records; this module resolves every
// relocation's symbol and stores the value into the contents. Most values
// are plain addresses, but several kinds go somewhere else first:
//  - calls and jumps to a function defined in another module go to its PLT
//    entry; a call to an undefined weak function becomes a jump to 0;
//  - GOT references get the address of the symbol's GOT slot, and the slot
//    itself is filled here when the address is known at link time (bit 0 of
//    the recorded offset says the slot is written already);
//  - thread-local references get GOT slots holding module and offset words,
//    or the offset from the thread pointer, or a TLS descriptor; what the
//    link cannot know goes into dynamic relocations for the run-time linker;
//  - absolute words in position-independent output become dynamic
//    relocations too.
// An auipc and the load, store or addi after it form a pc-relative pair:
// the low part's relocation names a label on the auipc, not the target, so
// low parts are kept aside until the whole section has been seen and are
// then resolved against the value recorded for the auipc at that address.
//
// Problems in the input are reported through the link callbacks and stop
// the relocation of the section; the link fails, but the hook itself only
// returns false when it cannot go on at all.
#include "objfile/riscv/riscv-fields.h"

#include "objfile/core/libzorv.h"
#include "objfile/elf/elf-target.h"
#include "objfile/elflink/elflink.h"
#include "objfile/riscv/elfnn-riscv-link.h"
#include "objfile/riscv/elfxx-riscv.h"
#include "utility/hashtab.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// ---------------------------------------------------------------------------
// pc-relative pairs

// An auipc (or a lui it became): the value its low parts complete.
struct riscv_pcrel_high_entry {
  zorv_vma address; // of the high-part instruction
  zorv_vma value;   // target - address; the target itself when absolute
  uint32_t type;    // the high part's relocation type
  bool absolute;
};

// A low part waiting for the scan to end.
struct riscv_pcrel_low_entry {
  zorv_vma address; // the low part's symbol: the address of its high part
  Elf_Internal_Rela *reloc;
  asection *input_section;
  zorv_link_info *info;
  const reloc_howto_type *howto;
  zorv_byte *contents;
  riscv_pcrel_low_entry *next;
};

struct riscv_pcrel_pairs {
  hashtab *hi_relocs;               // made with the first high part
  size_t hi_size;                   // its first size
  riscv_pcrel_low_entry *lo_relocs; // newest first
};

uint32_t riscv_pcrel_high_hash(const void *entry) {
  auto *e = static_cast<const riscv_pcrel_high_entry *>(entry);
  return uint32_t(e->address >> 2);
}

int riscv_pcrel_high_eq(const void *entry, const void *key) {
  return static_cast<const riscv_pcrel_high_entry *>(entry)->address ==
         static_cast<const riscv_pcrel_high_entry *>(key)->address;
}

// Most sections (all debugging data) have no high part: the table is only
// made for one that does, no larger than its relocations need.
void riscv_init_pcrel_relocs(riscv_pcrel_pairs *p, uint32_t reloc_count) {
  p->lo_relocs = nullptr;
  p->hi_relocs = nullptr;
  p->hi_size = std::min<size_t>(reloc_count, 1024);
}

void riscv_free_pcrel_relocs(riscv_pcrel_pairs *p) {
  for (riscv_pcrel_low_entry *cur = p->lo_relocs; cur != nullptr;) {
    riscv_pcrel_low_entry *next = cur->next;
    std::free(cur);
    cur = next;
  }
  p->lo_relocs = nullptr;
  if (p->hi_relocs != nullptr) hashtab_delete(p->hi_relocs);
  p->hi_relocs = nullptr;
}

bool riscv_pcrel_add_high(riscv_pcrel_pairs *p, zorv_vma address, zorv_vma value, uint32_t type,
                          bool absolute) {
  if (p->hi_relocs == nullptr) {
    p->hi_relocs =
        hashtab_try_create(p->hi_size, riscv_pcrel_high_hash, riscv_pcrel_high_eq, std::free);
    if (p->hi_relocs == nullptr) return false;
  }
  riscv_pcrel_high_entry key{address, 0, 0, false};
  void **slot = hashtab_find_slot(p->hi_relocs, &key, HASHTAB_INSERT);
  if (slot == nullptr) return false;
  auto *entry = static_cast<riscv_pcrel_high_entry *>(std::malloc(sizeof(riscv_pcrel_high_entry)));
  // An empty slot left behind reads as absent; the table is freed with the
  // section anyway.
  if (entry == nullptr) return false;
  *entry = {address, absolute ? value : value - address, type, absolute};
  if (*slot != nullptr) {
    // Two high parts at one address: the newer one wins.
    ZORV_ASSERT_FAIL();
    std::free(*slot);
  }
  *slot = entry;
  return true;
}

bool riscv_pcrel_add_low(riscv_pcrel_pairs *p, zorv_vma address, Elf_Internal_Rela *reloc,
                         asection *input_section, zorv_link_info *info,
                         const reloc_howto_type *howto, zorv_byte *contents) {
  auto *entry = static_cast<riscv_pcrel_low_entry *>(std::malloc(sizeof(riscv_pcrel_low_entry)));
  if (entry == nullptr) return false;
  *entry = {address, reloc, input_section, info, howto, contents, p->lo_relocs};
  p->lo_relocs = entry;
  return true;
}

// Completes every low part with its high part's value, newest first. A low
// part without a usable high part is reported and ends the work.
template <unsigned ArchSize> bool riscv_pcrel_resolve_lows(riscv_pcrel_pairs *p) {
  for (riscv_pcrel_low_entry *r = p->lo_relocs; r != nullptr; r = r->next) {
    zorv *input_file = r->input_section->owner;
    riscv_pcrel_high_entry key{r->address, 0, 0, false};
    auto *entry = p->hi_relocs != nullptr
                      ? static_cast<riscv_pcrel_high_entry *>(hashtab_find(p->hi_relocs, &key))
                      : nullptr;
    std::string text;
    if (entry == nullptr) {
      text = "%pcrel_lo missing matching %pcrel_hi";
    } else if (entry->type == R_RISCV_GOT_HI20 && r->reloc->r_addend != 0) {
      text = "%pcrel_lo with addend isn't allowed for R_RISCV_GOT_HI20";
    } else {
      zorv_vma hi = riscv_const_high_part(entry->value);
      zorv_vma hi_with_addend = riscv_const_high_part(entry->value + zorv_vma(r->reloc->r_addend));
      if (hi != hi_with_addend) {
        char buf[256];
        int n = std::snprintf(buf, sizeof buf,
                              "%%pcrel_lo overflow with an addend, the value of %%pcrel_hi is "
                              "0x%lx without any addend, but may be 0x%lx after adding the "
                              "%%pcrel_lo addend",
                              (unsigned long)hi, (unsigned long)hi_with_addend);
        text = n > 0 && size_t(n) < sizeof buf ? buf : "%pcrel_lo overflow with an addend";
      }
    }
    if (!text.empty()) {
      r->info->callbacks->reloc_dangerous(r->info, text.c_str(), input_file, r->input_section,
                                          r->reloc->r_offset);
      return true;
    }

    zorv_reloc_status_type status = perform_relocation<ArchSize>(
        r->howto, r->reloc, entry->value, r->input_section, input_file, r->contents);
    if (status != zorv_reloc_ok) {
      // Only a field outside the section can fail here: the low part's
      // immediate has no range of its own.
      r->info->callbacks->error_printf("%X%P: internal error: out of range error\n");
      return true;
    }
    if (entry->absolute) {
      // The auipc became a lui: its partner now names the address itself.
      unsigned type = riscv_elf_r_type<ArchSize>(r->reloc->r_info);
      unsigned new_type = type == R_RISCV_PCREL_LO12_I   ? R_RISCV_LO12_I
                          : type == R_RISCV_PCREL_LO12_S ? R_RISCV_LO12_S
                                                         : type;
      if (new_type != type) {
        r->reloc->r_info = riscv_elf_r_info<ArchSize>(0, new_type);
        r->reloc->r_addend += int64_t(entry->value);
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Helpers

// Everything an executable reaches in thread-local storage is in the
// static block, whose TP offsets are fixed once loaded: its descriptor
// accesses use an initial-exec GOT slot instead, which needs no run-time
// support for descriptors (static executables have none at all).
bool tlsdesc_as_initial_exec(const zorv_link_info *info) {
  return info->output_type == zorv_link_output_executable ||
         info->output_type == zorv_link_output_pie;
}

// Instructions written over a descriptor sequence.
constexpr uint32_t riscv_insn_nop = 0b0000000'00000'00000'000'00000'0010011; // addi x0, x0, 0
// The opcode and funct3 fields of an I-type instruction, and their values
// for the loads; rd, rs1 and the immediate stay.
constexpr uint32_t riscv_insn_opcode_funct3_mask = 0b0000000'00000'00000'111'00000'1111111;
constexpr uint32_t riscv_insn_ld = 0b0000000'00000'00000'011'00000'0000011;
constexpr uint32_t riscv_insn_lw = 0b0000000'00000'00000'010'00000'0000011;

zorv_vma sec_addr(const asection *sec) {
  zorv_vma base = sec->output_section != nullptr ? sec->output_section->vma : 0;
  return base + sec->output_offset;
}

bool contents_fit(const asection *sec, const zorv_byte *contents, zorv_vma offset,
                  zorv_size_type bytes) {
  return contents != nullptr && riscv_field_in_section(sec, offset, bytes);
}

// A word of the output's size and byte order into a linker-made section;
// false (after an internal assertion) when the slot is not inside it.
template <unsigned ArchSize>
bool put_word(zorv *output, asection *sec, zorv_vma offset, zorv_vma value) {
  constexpr zorv_size_type word = ArchSize / 8;
  if (sec == nullptr || sec->contents == nullptr || offset > sec->size ||
      sec->size - offset < word) {
    ZORV_ASSERT_FAIL();
    return false;
  }
  if (ArchSize == 64)
    zorv_put_64(output, value, sec->contents + offset);
  else
    zorv_put_32(output, value, sec->contents + offset);
  return true;
}

void append_rela(zorv *output, asection *sreloc, const Elf_Internal_Rela *rela) {
  if (sreloc == nullptr) {
    ZORV_ASSERT_FAIL();
    return;
  }
  riscv_elf_append_rela(output, sreloc, rela);
}

// Whether references to the entry bind to its definition in the output
// (`calls`: the test for calls, which lets protected functions bind locally).
bool refs_local(const zorv_link_info *info, elf_link_hash_entry *h, bool calls) {
  return _zorv_elf_symbol_refs_local_p(h, const_cast<zorv_link_info *>(info), calls);
}

// Whether an absolute word at the place needs a dynamic relocation.
bool generate_dynamic_reloc(bool pcrel, const zorv_link_info *info, elf_link_hash_entry *h,
                            bool resolved_to_zero) {
  if (zorv_link_pic(info))
    return (h == nullptr || (elf_entry_visibility(h) == STV_DEFAULT && !resolved_to_zero) ||
            h->root.type != zorv_link_hash_undefweak) &&
           (!pcrel || !refs_local(info, h, true));
  return h != nullptr && h->dynsym_index != -1 && !h->non_got_reference &&
         ((h->shared_definition && !h->regular_definition) ||
          h->root.type == zorv_link_hash_undefweak || h->root.type == zorv_link_hash_undefined);
}

// Whether the word an R_RISCV_32 or R_RISCV_64 relocation `howto` of `sec`
// writes goes to the dynamic linker too.
template <unsigned ArchSize>
bool word_goes_dynamic(const zorv_link_info *info, const asection *sec, unsigned r_type,
                       const reloc_howto_type *howto, elf_link_hash_entry *h) {
  // An RV64 word of 32 bits cannot hold an address: it is never dynamic.
  if (ArchSize == 64 && r_type == R_RISCV_32) return false;
  if ((sec->flags & SEC_ALLOC) == 0) return false;
  bool resolved_to_zero = h != nullptr && riscv_elf_resolved_to_zero(info, h);
  return generate_dynamic_reloc(howto->pc_relative, info, h, resolved_to_zero);
}

// Whether the link itself fills the GOT slot of `h`, whose address it
// knows, rather than ".rela.got" carrying the slot's relocation.
bool got_slot_filled_here(const zorv_link_info *info, const riscv_elf_link_hash_table *htab,
                          elf_link_hash_entry *h) {
  bool dyn = htab->elf.dynamic_sections_created;
  return !riscv_elf_will_finish_dynamic_symbol(info, dyn, h) ||
         (zorv_link_pic(info) && refs_local(info, h, false));
}

// Whether local symbol `r_symndx` of an input with these GOT offsets has a
// slot.
bool local_got_slot_exists(const zorv_vma *local_got_offsets, unsigned long r_symndx) {
  return local_got_offsets != nullptr && local_got_offsets[r_symndx] != ~zorv_vma(0);
}

// Bit 0 of a recorded GOT offset: the slot is written already.
bool got_slot_written(zorv_vma off) {
  return (off & 1) != 0;
}

// The value of "__global_pointer$" when it is defined (not weakly), else 0.
zorv_vma global_pointer_value(zorv_link_info *info) {
  zorv_link_hash_entry *h =
      zorv_link_hash_lookup(info->hash, "__global_pointer$", false, false, true);
  if (h == nullptr || h->type != zorv_link_hash_defined) return 0;
  return h->u.def.value + sec_addr(h->u.def.section);
}

// A symbol's relocation in a section that was discarded from the output.
bool discarded_section(const asection *sec) {
  return sec != nullptr && !zorv_is_abs_section(sec) && sec->output_section != nullptr &&
         zorv_is_abs_section(sec->output_section) && sec->sec_info_type != SEC_INFO_TYPE_MERGE &&
         sec->sec_info_type != SEC_INFO_TYPE_JUST_SYMS;
}

// Turns a pc-relative high part into an absolute one when the target can
// only be reached that way: in a fixed-address RV64 output, an auipc reaches
// +-2 GiB around itself, a lui the lowest and highest 2 GiB. The auipc
// becomes a lui against symbol 0 with the target in the addend. The caller
// has checked that the instruction lies inside the section.
template <unsigned ArchSize>
bool riscv_zero_pcrel_hi_reloc(Elf_Internal_Rela *rel, const zorv_link_info *info, zorv_vma pc,
                               zorv_vma *addr, zorv_byte *contents, const reloc_howto_type *howto) {
  if (ArchSize == 32 || zorv_link_pic(info)) return false;
  if (riscv_valid_utype_imm(riscv_const_high_part(*addr - pc))) return false;
  // Not reachable either: leave it, so the overflow names the pc-relative type.
  if (!riscv_valid_utype_imm(riscv_const_high_part(*addr))) return false;

  rel->r_info = riscv_elf_r_info<ArchSize>(0, R_RISCV_HI20);
  rel->r_addend += int64_t(*addr);
  *addr = 0;
  zorv_byte *location = contents + rel->r_offset;
  switch (howto->bitsize) {
  case 16:
    zorv_put_le16(riscv_set_opcode(uint32_t(zorv_get_le16(location)), riscv_opcode_lui), location);
    break;
  case 32:
    riscv_write_insn32(location, riscv_set_opcode(riscv_read_insn32(location), riscv_opcode_lui));
    break;
  case 64: {
    uint64_t insn = zorv_get_le64(location);
    insn = (insn & ~uint64_t(riscv_opcode_mask)) | riscv_opcode_lui;
    zorv_put_le64(insn, location);
    break;
  }
  default:
    ZORV_FAIL();
  }
  return true;
}

// What to print for a failed relocation: a text for the dangerous-relocation
// callback, or a constant format for the error printer with the names as
// arguments (so that a '%' in a symbol name is printed, not interpreted).
struct reloc_message {
  std::string text;
  const char *format = nullptr;
  const char *arg1 = nullptr;
  const char *arg2 = nullptr;
  bool empty() const { return text.empty() && format == nullptr; }
};

// ---------------------------------------------------------------------------
// Words in sections the program never loads
//
// Debugging data holds most of a link's relocations: plain words, label
// differences and small constants against local labels and sections,
// which need no GOT, PLT or dynamic relocation and can make no message.
// They are resolved here with exactly the general path's value and field
// write, without its per-relocation setup; whatever is left (another kind,
// a symbol that needs more, a field or an offset that would be reported)
// goes through the general path in its place.

// What every relocation of one unloaded section shares.
struct unloaded_section {
  zorv *output;
  zorv *input_file;
  asection *input_section;
  zorv_byte *contents;
  const zorv_link_info *info;
  const Elf_Internal_Shdr *symtab_hdr;
  elf_link_hash_entry **sym_hashes;
  uint64_t symbol_count;
  Elf_Internal_Sym *local_syms;
  asection **local_sections;
  const Elf_Internal_Shdr *strtab;
  // What _zorv_cleared_fields_keep_low_bit says of the section.
  bool cleared_fields_keep_low_bit;
};

// The kinds resolved here: in a section that is not loaded they never need
// a dynamic relocation, and their field is data of 8 to 64 bits in the
// file's byte order.
constexpr bool unloaded_word_kind(unsigned r_type) {
  switch (r_type) {
  case R_RISCV_32:
  case R_RISCV_64:
  case R_RISCV_ADD8:
  case R_RISCV_ADD16:
  case R_RISCV_ADD32:
  case R_RISCV_ADD64:
  case R_RISCV_SUB6:
  case R_RISCV_SUB8:
  case R_RISCV_SUB16:
  case R_RISCV_SUB32:
  case R_RISCV_SUB64:
  case R_RISCV_SET6:
  case R_RISCV_SET8:
  case R_RISCV_SET16:
  case R_RISCV_SET32:
    return true;
  default:
    return false;
  }
}

uint64_t read_le_field(unsigned bitsize, const zorv_byte *location) {
  switch (bitsize) {
  case 8:
    return location[0];
  case 16:
    return zorv_get_le16(location);
  case 32:
    return zorv_get_le32(location);
  default:
    return zorv_get_le64(location);
  }
}

void write_le_field(unsigned bitsize, zorv_byte *location, uint64_t value) {
  switch (bitsize) {
  case 8:
    location[0] = zorv_byte(value);
    return;
  case 16:
    zorv_put_le16(value, location);
    return;
  case 32:
    zorv_put_le32(value, location);
    return;
  default:
    zorv_put_le64(value, location);
    return;
  }
}

// The value of local symbol `sym` in `*sec`, as _zorv_elf_local_sym_value_rela
// gives it, which is only called for a section symbol of a merged section
// (where it moves the addend and may change the section).
inline zorv_vma local_symbol_value(zorv *output, Elf_Internal_Sym *sym, asection **sec,
                                   Elf_Internal_Rela *rel) {
  if (((*sec)->flags & SEC_MERGE) != 0 && ELF_ST_TYPE(sym->st_info) == STT_SECTION &&
      (*sec)->sec_info_type == SEC_INFO_TYPE_MERGE)
    return _zorv_elf_local_sym_value_rela(output, sym, sec, rel);
  return sec_addr(*sec) + sym->st_value;
}

// Relocation `rel` of kind `r_type` (one of unloaded_word_kind) in a final
// link's unloaded section of a little-endian input. False, with nothing
// changed, when the general path must take it.
template <unsigned ArchSize>
bool relocate_unloaded_word(const unloaded_section &u, Elf_Internal_Rela *rel, unsigned r_type,
                            unsigned long r_symndx, const reloc_howto_type *howto) {
  zorv_size_type bytes = howto->bitsize / 8;
  if (howto->pc_relative || bytes == 0 ||
      !riscv_field_in_section(u.input_section, rel->r_offset, bytes))
    return false;

  asection *sec;
  zorv_vma relocation;
  if (r_symndx < u.symtab_hdr->sh_info) {
    if (r_symndx >= u.symbol_count || u.local_syms == nullptr || u.local_sections == nullptr)
      return false;
    Elf_Internal_Sym *sym = u.local_syms + r_symndx;
    if (ELF_ST_TYPE(sym->st_info) == STT_GNU_IFUNC ||
        !zorv_elf_string_lookup_is_quiet(u.strtab, sym->st_name))
      return false;
    sec = u.local_sections[r_symndx];
    if (sec == nullptr) sec = zorv_und_section_ptr;
    // An offset past a merged section's end is reported on the way.
    if ((sec->flags & SEC_MERGE) != 0 && ELF_ST_TYPE(sym->st_info) == STT_SECTION &&
        sec->sec_info_type == SEC_INFO_TYPE_MERGE &&
        sym->st_value + zorv_vma(rel->r_addend) > sec->rawsize)
      return false;
    relocation = local_symbol_value(u.output, sym, &sec, rel);
  } else {
    if (u.sym_hashes == nullptr || r_symndx >= u.symbol_count || u.info->wrap_hash != nullptr)
      return false;
    elf_link_hash_entry *h = u.sym_hashes[r_symndx - u.symtab_hdr->sh_info];
    if (h == nullptr) return false;
    h = elf_follow_link(h);
    if (h->root.type != zorv_link_hash_defined && h->root.type != zorv_link_hash_defweak)
      return false;
    sec = h->root.u.def.section;
    if (sec == nullptr || sec->output_section == nullptr ||
        (h->type == STT_GNU_IFUNC && h->regular_definition))
      return false;
    relocation = h->root.u.def.value + sec_addr(sec);
  }

  if (discarded_section(sec)) {
    // As _zorv_clear_contents does it: a field it would find out of range
    // stays as it is.
    if (zorv_reloc_offset_in_range(howto, u.input_file, u.input_section, rel->r_offset)) {
      zorv_byte *location = u.contents + rel->r_offset;
      write_le_field(howto->bitsize, location,
                     _zorv_cleared_field(howto, read_le_field(howto->bitsize, location),
                                         u.cleared_fields_keep_low_bit));
    }
    rel->r_info = 0;
    rel->r_addend = 0;
    return true;
  }

  zorv_byte *location = u.contents + rel->r_offset;
  uint64_t field = read_le_field(howto->bitsize, location);
  zorv_vma mask = howto->dst_mask;
  zorv_vma value;
  switch (r_type) {
  case R_RISCV_ADD8:
  case R_RISCV_ADD16:
  case R_RISCV_ADD32:
  case R_RISCV_ADD64:
    value = field + relocation + zorv_vma(rel->r_addend);
    break;
  case R_RISCV_SUB6:
    value = ((field & ~mask) | (((field & mask) - relocation) & mask)) - zorv_vma(rel->r_addend);
    break;
  case R_RISCV_SUB8:
  case R_RISCV_SUB16:
  case R_RISCV_SUB32:
  case R_RISCV_SUB64:
    value = field - relocation - zorv_vma(rel->r_addend);
    break;
  default:
    value = relocation + zorv_vma(rel->r_addend);
    break;
  }
  write_le_field(howto->bitsize, location, (field & ~mask) | (value & mask));
  return true;
}

constexpr unsigned tls_dtpmod_type(unsigned arch) {
  return arch == 64 ? R_RISCV_TLS_DTPMOD64 : R_RISCV_TLS_DTPMOD32;
}
constexpr unsigned tls_dtprel_type(unsigned arch) {
  return arch == 64 ? R_RISCV_TLS_DTPREL64 : R_RISCV_TLS_DTPREL32;
}
constexpr unsigned tls_tprel_type(unsigned arch) {
  return arch == 64 ? R_RISCV_TLS_TPREL64 : R_RISCV_TLS_TPREL32;
}

} // namespace

template <unsigned ArchSize>
int riscv_elf_relocate_section(zorv *output, zorv_link_info *info, zorv *input_file,
                               asection *input_section, zorv_byte *contents,
                               Elf_Internal_Rela *relocs, Elf_Internal_Sym *local_syms,
                               asection **local_sections) {
  constexpr zorv_vma word = ArchSize / 8;
  constexpr zorv_vma minus_one = ~zorv_vma(0);

  riscv_elf_link_hash_table *htab = riscv_elf_hash_table(info);
  if (htab == nullptr) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  elf_object_data *tdata = elf_tdata(input_file);
  Elf_Internal_Shdr *symtab_hdr = &tdata->symtab_hdr;
  elf_link_hash_entry **sym_hashes = tdata->sym_hashes;
  zorv_vma *local_got_offsets = tdata->local_got.offsets;
  const elf_backend_data *bed = get_elf_backend_data(input_file);
  uint64_t symbol_count = bed->s->sizeof_sym != 0 ? symtab_hdr->sh_size / bed->s->sizeof_sym : 0;
  bool relocatable = zorv_link_relocatable(info);

  riscv_pcrel_pairs pcrel_relocs;
  riscv_init_pcrel_relocs(&pcrel_relocs, input_section->reloc_count);

  Elf_Internal_Rela *uleb128_set_rel = nullptr;
  zorv_vma uleb128_set_vma = 0;

  // Where the names of local symbols are looked up, for messages.
  const Elf_Internal_Shdr *strtab = zorv_elf_string_section_header(input_file, symtab_hdr->sh_link);

  // A section the program never loads, in a final link: its common words
  // take the short way.
  bool unloaded = !relocatable && (input_section->flags & SEC_ALLOC) == 0 && contents != nullptr &&
                  zorv_little_endian(input_file);
  const unloaded_section unloaded_ctx{
      output,     input_file,   input_section, contents,       info,
      symtab_hdr, sym_hashes,   symbol_count,  local_syms,     local_sections,
      strtab,     unloaded && _zorv_cleared_fields_keep_low_bit(input_section)};

  uint32_t reloc_count = input_section->reloc_count;
  for (uint32_t i = 0; i < reloc_count; ++i) {
    Elf_Internal_Rela *rel = relocs + i;
    unsigned r_type = riscv_elf_r_type<ArchSize>(rel->r_info);
    const reloc_howto_type *howto = riscv_elf_type_to_howto(input_file, r_type);
    if (howto == nullptr) continue;
    unsigned long r_symndx = riscv_elf_r_sym<ArchSize>(rel->r_info);
    if (unloaded && unloaded_word_kind(r_type) &&
        relocate_unloaded_word<ArchSize>(unloaded_ctx, rel, r_type, r_symndx, howto))
      continue;

    elf_link_hash_entry *h = nullptr;
    Elf_Internal_Sym *sym = nullptr;
    asection *sec = nullptr;
    zorv_vma relocation = 0;
    bool unresolved_reloc = false;
    bool absolute = false;
    reloc_message msg;
    zorv_reloc_status_type r = zorv_reloc_ok;
    // An indirect function where the relocation scan prepared nothing for
    // it (a hostile object can arrange that): refused as unsupported.
    auto refuse_ifunc = [&](const char *symbol_name) {
      _zorv_error_handler("%pB: relocation %s against STT_GNU_IFUNC symbol `%s' isn't supported",
                          input_file, howto->name, symbol_name);
      zorv_set_error(zorv_error_bad_value);
      riscv_free_pcrel_relocs(&pcrel_relocs);
      return false;
    };

    // The symbol.
    if (r_symndx < symtab_hdr->sh_info) {
      if (r_symndx >= symbol_count || local_syms == nullptr || local_sections == nullptr) {
        _zorv_error_handler("%pB: bad symbol index: %d", input_file, int(r_symndx));
        zorv_set_error(zorv_error_bad_value);
        riscv_free_pcrel_relocs(&pcrel_relocs);
        return false;
      }
      sym = local_syms + r_symndx;
      sec = local_sections[r_symndx];
      if (sec == nullptr) sec = zorv_und_section_ptr;
      relocation = local_symbol_value(output, sym, &sec, rel);
      if (!relocatable && ELF_ST_TYPE(sym->st_info) == STT_GNU_IFUNC) {
        riscv_elf_link_hash_entry *local =
            riscv_elf_get_local_sym_hash(htab, input_file, r_symndx, false);
        if (local == nullptr)
          return refuse_ifunc(zorv_elf_symbol_name(input_file, symtab_hdr, sym, nullptr));
        h = &local->elf;
        h->root.u.def.value = sym->st_value;
        h->root.u.def.section = sec;
      }
    } else {
      if (sym_hashes == nullptr) {
        riscv_free_pcrel_relocs(&pcrel_relocs);
        return false;
      }
      // The relocation scan has refused such numbers already; an input that
      // gets here without it must still not index past the symbols.
      if (r_symndx >= symbol_count || sym_hashes[r_symndx - symtab_hdr->sh_info] == nullptr) {
        _zorv_error_handler("%pB: bad symbol index: %d", input_file, int(r_symndx));
        zorv_set_error(zorv_error_bad_value);
        riscv_free_pcrel_relocs(&pcrel_relocs);
        return false;
      }
      h = sym_hashes[r_symndx - symtab_hdr->sh_info];
      if (info->wrap_hash != nullptr && (input_section->flags & SEC_DEBUGGING) != 0) {
        zorv_link_hash_entry *unwrapped = zorv_unwrap_link_hash_entry(info, input_file, &h->root);
        if (unwrapped != nullptr) h = elf_entry(unwrapped);
      }
      h = elf_follow_link(h);
      if (h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak) {
        sec = h->root.u.def.section;
        if (sec == nullptr || sec->output_section == nullptr)
          unresolved_reloc = true;
        else
          relocation = h->root.u.def.value + sec_addr(sec);
      } else if (h->root.type == zorv_link_hash_undefweak) {
        // Resolves to 0.
      } else if (info->unresolved_syms_in_objects == 1 && elf_entry_visibility(h) == STV_DEFAULT) {
        // Undefined symbols in objects are ignored.
      } else if (!relocatable) {
        bool is_error = (info->unresolved_syms_in_objects == 2 && !info->warn_unresolved_syms) ||
                        elf_entry_visibility(h) != STV_DEFAULT;
        info->callbacks->undefined_symbol(info, h->root.root.string, input_file, input_section,
                                          rel->r_offset, is_error);
      }
    }

    // A symbol in a section that is not in the output.
    if (discarded_section(sec)) {
      _zorv_clear_contents(howto, input_file, input_section, contents, rel->r_offset);
      if (relocatable && (input_section->flags & SEC_DEBUGGING) != 0 &&
          input_section->output_section != nullptr &&
          input_section->output_section->format_data != nullptr &&
          input_section->format_data != nullptr) {
        // A debugging section keeps no relocation against what is gone,
        // unless it would be left without any.
        Elf_Internal_Shdr *out_hdr = _zorv_elf_single_reloc_header(input_section->output_section);
        if (out_hdr != nullptr && out_hdr->sh_entsize != 0 &&
            out_hdr->sh_size > out_hdr->sh_entsize) {
          out_hdr->sh_size -= out_hdr->sh_entsize;
          Elf_Internal_Shdr *in_hdr = _zorv_elf_single_reloc_header(input_section);
          if (in_hdr != nullptr && in_hdr->sh_size >= in_hdr->sh_entsize)
            in_hdr->sh_size -= in_hdr->sh_entsize;
          std::memmove(rel, rel + 1, (reloc_count - i - 1) * sizeof *rel);
          --input_section->reloc_count;
          --reloc_count;
          --i;
          continue;
        }
      }
      rel->r_info = 0;
      rel->r_addend = 0;
      continue;
    }

    // A relocatable link keeps the relocation as it is.
    if (relocatable) continue;

    // The name for messages. A lookup that could load the string table or
    // report a bad offset is made here, in its place; a quiet one waits
    // until a message needs the name.
    const char *sym_string = nullptr;
    bool sym_string_pending = false;
    if ((h == nullptr || h->root.root.string == nullptr) && sym != nullptr) {
      if (zorv_elf_string_lookup_is_quiet(strtab, sym->st_name))
        sym_string_pending = true;
      else
        sym_string =
            zorv_elf_string_from_section(input_file, symtab_hdr->sh_link, uint32_t(sym->st_name));
    }
    auto message_name = [&]() -> const char * {
      if (h != nullptr && h->root.root.string != nullptr) return h->root.root.string;
      if (sym_string_pending) {
        sym_string =
            zorv_elf_string_from_section(input_file, symtab_hdr->sh_link, uint32_t(sym->st_name));
        sym_string_pending = false;
      }
      const char *name = sym_string;
      if (name == nullptr || *name == '\0') name = sec != nullptr ? sec->name : "";
      return name != nullptr ? name : "";
    };

    zorv_vma pc = sec_addr(input_section) + rel->r_offset;

    // Indirect functions go through their PLT entry.
    if (h != nullptr && h->type == STT_GNU_IFUNC && h->regular_definition) {
      auto ifunc_name = [&] {
        if (h->root.root.string != nullptr) return h->root.root.string;
        return sym != nullptr ? zorv_elf_symbol_name(input_file, symtab_hdr, sym, nullptr) : "";
      };
      bool as_function = false;
      if ((input_section->flags & SEC_ALLOC) == 0) {
        // A note only records the address; debugging data names the
        // resolver; nothing else should refer to one without loading.
        if (elf_section_data_of(input_section)->this_hdr.sh_type == SHT_NOTE)
          as_function = true;
        else if ((input_section->flags & SEC_DEBUGGING) != 0)
          continue;
        else
          return refuse_ifunc(ifunc_name());
      }
      if (!as_function) {
        bool via_got_or_data = r_type == R_RISCV_GOT_HI20 || r_type == R_RISCV_HI20 ||
                               r_type == R_RISCV_LO12_I || r_type == R_RISCV_LO12_S ||
                               r_type == R_RISCV_64 || r_type == R_RISCV_32;
        bool supported = h->plt.offset != minus_one || via_got_or_data;
        switch (supported ? r_type : ~0u) {
        case R_RISCV_32:
        case R_RISCV_64:
        case R_RISCV_GOT_HI20:
        case R_RISCV_CALL:
        case R_RISCV_CALL_PLT:
        case R_RISCV_HI20:
        case R_RISCV_LO12_I:
        case R_RISCV_LO12_S:
        case R_RISCV_PCREL_HI20:
          break;
        default:
          return refuse_ifunc(ifunc_name());
        }

        asection *plt = htab->elf.splt != nullptr ? htab->elf.splt : htab->elf.iplt;
        if (plt == nullptr) return refuse_ifunc(ifunc_name());
        relocation = sec_addr(plt) + h->plt.offset;

        switch (r_type) {
        case R_RISCV_32:
        case R_RISCV_64: {
          if (rel->r_addend != 0) {
            _zorv_error_handler("%pB: relocation %s against STT_GNU_IFUNC symbol `%s' has "
                                "non-zero addend: %ld",
                                input_file, howto->name, ifunc_name(), long(rel->r_addend));
            zorv_set_error(zorv_error_bad_value);
            riscv_free_pcrel_relocs(&pcrel_relocs);
            return false;
          }
          if ((zorv_link_pic(info) && h->non_got_reference) || h->plt.offset == minus_one) {
            // The address is only known once the resolver has run.
            Elf_Internal_Rela outrel{};
            outrel.r_offset =
                _zorv_elf_map_section_offset(output, info, input_section, rel->r_offset);
            // A word that section editing removed or turned pc-relative
            // (a hostile .eh_frame, or a .ctors field out of place) has no
            // record to take the resolver's answer.
            if (outrel.r_offset == minus_one || outrel.r_offset == minus_one - 1)
              return refuse_ifunc(ifunc_name());
            outrel.r_offset += sec_addr(input_section);
            if (zorv_link_pic(info) && h->plt.offset != minus_one && h->pointer_equality_needed &&
                (info->output_type == zorv_link_output_pie || h->dynsym_index == -1 ||
                 h->forced_local)) {
              // The code takes the PLT entry as the function's address; a
              // stored pointer must be the same one, moved with the load
              // address.
              outrel.r_info = riscv_elf_r_info<ArchSize>(0, R_RISCV_RELATIVE);
              outrel.r_addend = int64_t(relocation);
            } else if (h->dynsym_index == -1 || h->forced_local ||
                       info->output_type == zorv_link_output_executable ||
                       info->output_type == zorv_link_output_pie) {
              // A local indirect function has no name in the table.
              info->callbacks->map_printf("Local IFUNC function `%s' in %pB\n", ifunc_name(),
                                          h->root.u.def.section->owner);
              outrel.r_info = riscv_elf_r_info<ArchSize>(0, R_RISCV_IRELATIVE);
              outrel.r_addend = int64_t(h->root.u.def.value + sec_addr(h->root.u.def.section));
            } else {
              outrel.r_info = riscv_elf_r_info<ArchSize>((unsigned long)(h->dynsym_index), r_type);
              outrel.r_addend = 0;
            }
            if (zorv_link_pic(info)) {
              append_rela(output, htab->elf.irelifunc, &outrel);
            } else if (htab->elf.splt != nullptr) {
              append_rela(output, htab->elf.srelgot, &outrel);
            } else {
              // Static executables fill ".rela.iplt" from its end.
              asection *irel = htab->elf.irelplt;
              uint64_t size = bed->s->sizeof_rela;
              if (irel == nullptr || irel->contents == nullptr ||
                  htab->iplt_tail_index >= irel->size / size) {
                ZORV_ASSERT_FAIL();
              } else {
                bed->s->swap_reloca_out(output, &outrel,
                                        irel->contents + htab->iplt_tail_index * size);
                --htab->iplt_tail_index;
              }
            }
            continue;
          }
          break;
        }
        case R_RISCV_GOT_HI20: {
          asection *base_got = htab->elf.sgot;
          zorv_vma off = h->got.offset;
          if (base_got == nullptr) return refuse_ifunc(ifunc_name());
          if (off == minus_one) {
            // The GOT slot of an indirect function is its PLT slot.
            bool has_plt = htab->elf.splt != nullptr;
            off = riscv_plt_got_slot_offset(h->plt.offset, has_plt, unsigned(word));
            base_got = has_plt ? htab->elf.sgotplt : htab->elf.igotplt;
            if (h->dynsym_index == -1 || h->forced_local || info->bind_symbolic) {
              if ((off & 1) != 0) {
                off &= ~zorv_vma(1);
              } else if (put_word<ArchSize>(output, base_got, off, relocation)) {
                h->got.offset |= 1;
              }
            }
          }
          if (base_got == nullptr) {
            r = zorv_reloc_notsupported;
            break;
          }
          relocation = sec_addr(base_got) + off;
          if (!riscv_pcrel_add_high(&pcrel_relocs, pc, relocation, r_type, false))
            r = zorv_reloc_overflow;
          break;
        }
        case R_RISCV_PCREL_HI20:
          if (!riscv_pcrel_add_high(&pcrel_relocs, pc, relocation, r_type, false))
            r = zorv_reloc_overflow;
          break;
        default: // calls, HI20, LO12_I, LO12_S
          break;
        }
        goto do_relocation;
      }
    }

    {
      // By type.
      switch (r_type) {
      case R_RISCV_NONE:
      case R_RISCV_RELATIVE:
      case R_RISCV_COPY:
      case R_RISCV_JUMP_SLOT:
      case R_RISCV_TPREL_ADD:
      case R_RISCV_RELAX:
        continue;

      case R_RISCV_TLSDESC_CALL:
        // An executable loads the TP offset instead (below): no call.
        if (tlsdesc_as_initial_exec(info)) {
          if (!contents_fit(input_section, contents, rel->r_offset, 4)) {
            r = zorv_reloc_outofrange;
            break;
          }
          riscv_write_insn32(contents + rel->r_offset, riscv_insn_nop);
        }
        continue;

      case R_RISCV_BRANCH:
      case R_RISCV_HI20:
      case R_RISCV_LO12_I:
      case R_RISCV_LO12_S:
      case R_RISCV_RVC_BRANCH:
      case R_RISCV_SET6:
      case R_RISCV_SET8:
      case R_RISCV_SET16:
      case R_RISCV_SET32:
      case R_RISCV_32_PCREL:
      case R_RISCV_DELETE:
      case R_RISCV_RVC_LUI:
        break;

      case R_RISCV_32:
      case R_RISCV_64: {
        if (!word_goes_dynamic<ArchSize>(info, input_section, r_type, howto, h)) break;

        Elf_Internal_Rela outrel{};
        outrel.r_offset = _zorv_elf_map_section_offset(output, info, input_section, rel->r_offset);
        // An absolute value is the same at every load address: the word
        // holds it, and no record was reserved for it.
        if ((h == nullptr && sym != nullptr && sym->st_shndx == SHN_ABS) ||
            riscv_elf_absolute_word(info, h)) {
          if (outrel.r_offset == minus_one) continue;
          break;
        }
        // The scan makes this section's dynamic relocation section when it
        // counts the first relocation that needs one, and sizing reserves
        // the records counted. Without it after a scan that stopped at an
        // error (which fails the link), the scan never came here: nothing
        // was reserved for what is left of the section, so it is not
        // relocated further.
        asection *sreloc = elf_section_data_of(input_section)->sreloc;
        if (sreloc == nullptr && htab->scan_stopped) {
          riscv_free_pcrel_relocs(&pcrel_relocs);
          return true;
        }
        bool skip = false;
        bool relocate = false;
        if (outrel.r_offset == minus_one) {
          skip = true;
        } else if (outrel.r_offset == minus_one - 1) {
          skip = true;
          relocate = true;
        }
        outrel.r_offset += sec_addr(input_section);
        if (skip) {
          outrel = Elf_Internal_Rela{};
        } else if (riscv_elf_word_reloc_names_symbol(info, h)) {
          outrel.r_info = riscv_elf_r_info<ArchSize>((unsigned long)(h->dynsym_index), r_type);
          outrel.r_addend = rel->r_addend;
        } else {
          outrel.r_info = riscv_elf_r_info<ArchSize>(0, R_RISCV_RELATIVE);
          outrel.r_addend = int64_t(relocation + zorv_vma(rel->r_addend));
        }
        append_rela(output, sreloc, &outrel);
        if (!relocate) continue;
        break;
      }

      case R_RISCV_TLS_DTPREL32:
      case R_RISCV_TLS_DTPREL64:
        relocation = riscv_dtpoff(info, relocation);
        break;

      case R_RISCV_TPREL_HI20:
      case R_RISCV_TPREL_LO12_I:
      case R_RISCV_TPREL_LO12_S:
        relocation = riscv_tpoff(info, relocation);
        break;

      case R_RISCV_CALL:
      case R_RISCV_CALL_PLT:
        // A call to an undefined weak function is never relaxed away, so
        // it is made to reach 0 here: the jalr's base becomes x0 and the
        // auipc adds nothing.
        if (h != nullptr && h->root.type == zorv_link_hash_undefweak &&
            (!zorv_link_pic(info) || h->plt.offset == minus_one)) {
          if (!contents_fit(input_section, contents, rel->r_offset, 8)) {
            r = zorv_reloc_outofrange;
            break;
          }
          zorv_byte *jalr = contents + rel->r_offset + 4;
          riscv_write_insn32(jalr, riscv_set_rs1(riscv_read_insn32(jalr), 0));
          relocation = pc;
        }
        [[fallthrough]];
      case R_RISCV_JAL:
      case R_RISCV_RVC_JUMP:
        if (zorv_link_pic(info) && h != nullptr) {
          if (h->plt.offset != minus_one) {
            if (htab->elf.splt == nullptr) {
              ZORV_ASSERT_FAIL();
              r = zorv_reloc_notsupported;
              break;
            }
            relocation = sec_addr(htab->elf.splt) + h->plt.offset;
            unresolved_reloc = false;
          } else if (!refs_local(info, h, false) && (input_section->flags & SEC_ALLOC) != 0 &&
                     (input_section->flags & SEC_READONLY) != 0 &&
                     elf_entry_visibility(h) == STV_DEFAULT) {
            // A preemptible function cannot be reached by a direct jump
            // from read-only code of a shared object.
            msg.format = "%X%P: relocation %s against `%s' which may bind externally can not "
                         "be used when making a shared object; recompile with -fPIC\n";
            msg.arg1 = howto->name;
            msg.arg2 = h->root.root.string;
            r = zorv_reloc_notsupported;
          }
        }
        break;

      case R_RISCV_GOT_HI20: {
        zorv_vma off;
        asection *sgot = htab->elf.sgot;
        bool slot_known = true;
        if (h != nullptr) {
          off = h->got.offset;
          if (off == minus_one) {
            ZORV_ASSERT_FAIL();
            slot_known = false;
          } else {
            if (got_slot_filled_here(info, htab, h)) {
              // Resolved here: the slot holds the address from the start.
              if (got_slot_written(off)) {
                off &= ~zorv_vma(1);
              } else {
                if (!put_word<ArchSize>(output, sgot, off, relocation)) slot_known = false;
                h->got.offset |= 1;
              }
            } else {
              // ".rela.got" carries the slot's relocation.
              unresolved_reloc = false;
            }
          }
        } else {
          if (!local_got_slot_exists(local_got_offsets, r_symndx)) {
            ZORV_ASSERT_FAIL();
            off = minus_one;
            slot_known = false;
          } else {
            off = local_got_offsets[r_symndx];
            if (got_slot_written(off)) {
              off &= ~zorv_vma(1);
            } else {
              zorv_vma slot_value = relocation;
              // Only an address inside the output moves with the load base.
              if (zorv_link_pic(info) && (sym == nullptr || sym->st_shndx != SHN_ABS)) {
                if (htab->elf.srelgot == nullptr) ZORV_ASSERT_FAIL();
                Elf_Internal_Rela outrel{};
                outrel.r_offset = (sgot != nullptr ? sec_addr(sgot) : 0) + off;
                outrel.r_info = riscv_elf_r_info<ArchSize>(0, R_RISCV_RELATIVE);
                outrel.r_addend = int64_t(relocation);
                slot_value = 0;
                if (htab->elf.srelgot != nullptr)
                  riscv_elf_append_rela(output, htab->elf.srelgot, &outrel);
              }
              if (!put_word<ArchSize>(output, sgot, off, slot_value)) slot_known = false;
              local_got_offsets[r_symndx] |= 1;
            }
          }
        }
        if (!slot_known) {
          r = zorv_reloc_notsupported;
          break;
        }
        if (rel->r_addend != 0) {
          msg.text = "The addend isn't allowed for R_RISCV_GOT_HI20";
          r = zorv_reloc_dangerous;
          break;
        }
        relocation = sec_addr(sgot) + off;
        if (!contents_fit(input_section, contents, rel->r_offset, howto->bitsize / 8)) {
          r = zorv_reloc_outofrange;
          break;
        }
        absolute = riscv_zero_pcrel_hi_reloc<ArchSize>(rel, info, pc, &relocation, contents, howto);
        howto = riscv_elf_type_to_howto(input_file, riscv_elf_r_type<ArchSize>(rel->r_info));
        if (howto == nullptr)
          r = zorv_reloc_notsupported;
        else if (!riscv_pcrel_add_high(&pcrel_relocs, pc, relocation + zorv_vma(rel->r_addend),
                                       r_type, absolute))
          r = zorv_reloc_overflow;
        break;
      }

      case R_RISCV_ADD8:
      case R_RISCV_ADD16:
      case R_RISCV_ADD32:
      case R_RISCV_ADD64:
      case R_RISCV_SUB6:
      case R_RISCV_SUB8:
      case R_RISCV_SUB16:
      case R_RISCV_SUB32:
      case R_RISCV_SUB64: {
        if (!contents_fit(input_section, contents, rel->r_offset, howto->bitsize / 8)) {
          r = zorv_reloc_outofrange;
          break;
        }
        uint64_t old = riscv_read_data(input_file, howto->bitsize, contents + rel->r_offset);
        if (r_type == R_RISCV_SUB6)
          relocation =
              (old & ~howto->dst_mask) | (((old & howto->dst_mask) - relocation) & howto->dst_mask);
        else if (r_type >= R_RISCV_SUB8 && r_type <= R_RISCV_SUB64)
          relocation = old - relocation;
        else
          relocation = old + relocation;
        break;
      }

      case R_RISCV_PCREL_HI20:
        if (!contents_fit(input_section, contents, rel->r_offset, howto->bitsize / 8)) {
          r = zorv_reloc_outofrange;
          break;
        }
        absolute = riscv_zero_pcrel_hi_reloc<ArchSize>(rel, info, pc, &relocation, contents, howto);
        howto = riscv_elf_type_to_howto(input_file, riscv_elf_r_type<ArchSize>(rel->r_info));
        if (howto == nullptr)
          r = zorv_reloc_notsupported;
        else if (!riscv_pcrel_add_high(&pcrel_relocs, pc, relocation + zorv_vma(rel->r_addend),
                                       r_type, absolute))
          r = zorv_reloc_overflow;
        break;

      case R_RISCV_PCREL_LO12_I:
      case R_RISCV_PCREL_LO12_S:
        // A section symbol plus an addend would make the auipc's address
        // ambiguous with an offset added to the target.
        if (((sym != nullptr && ELF_ST_TYPE(sym->st_info) == STT_SECTION) ||
             (h != nullptr && h->type == STT_SECTION)) &&
            rel->r_addend != 0) {
          msg.text = "%pcrel_lo section symbol with an addend";
          r = zorv_reloc_dangerous;
          break;
        }
        if (riscv_pcrel_add_low(&pcrel_relocs, relocation, rel, input_section, info, howto,
                                contents))
          continue;
        r = zorv_reloc_overflow;
        break;

      case R_RISCV_TLSDESC_LOAD_LO12:
      case R_RISCV_TLSDESC_ADD_LO12:
        if (rel->r_addend != 0) {
          msg.text = "%tlsdesc_lo with addend";
          r = zorv_reloc_dangerous;
          break;
        }
        if (tlsdesc_as_initial_exec(info)) {
          // "auipc r; ld t, lo(r); addi a0, r, lo; jalr t" becomes
          // "auipc r; nop; ld a0, lo(r); nop": a0 gets the TP offset from
          // the GOT slot where the call would have left it, and no other
          // register changes.
          if (!contents_fit(input_section, contents, rel->r_offset, 4)) {
            r = zorv_reloc_outofrange;
            break;
          }
          zorv_byte *location = contents + rel->r_offset;
          if (r_type == R_RISCV_TLSDESC_LOAD_LO12) {
            riscv_write_insn32(location, riscv_insn_nop);
            continue;
          }
          uint32_t insn = riscv_read_insn32(location) & ~riscv_insn_opcode_funct3_mask;
          riscv_write_insn32(location, insn | (ArchSize == 64 ? riscv_insn_ld : riscv_insn_lw));
        }
        if (riscv_pcrel_add_low(&pcrel_relocs, relocation, rel, input_section, info, howto,
                                contents))
          continue;
        r = zorv_reloc_overflow;
        break;

      case R_RISCV_TLS_GD_HI20:
      case R_RISCV_TLSDESC_HI20:
      case R_RISCV_TLS_GOT_HI20: {
        zorv_vma off;
        unsigned char tls_kind;
        if (h != nullptr) {
          off = h->got.offset;
          h->got.offset |= 1;
          tls_kind = riscv_elf_hash_entry(h)->tls_kind;
        } else {
          unsigned char *kinds = riscv_elf_local_tls_kinds(input_file);
          if (local_got_offsets == nullptr || kinds == nullptr) {
            ZORV_ASSERT_FAIL();
            r = zorv_reloc_notsupported;
            break;
          }
          off = local_got_offsets[r_symndx];
          local_got_offsets[r_symndx] |= 1;
          tls_kind = kinds[r_symndx];
        }
        ZORV_ASSERT((tls_kind & (GOT_TLS_IE | GOT_TLS_GD | GOT_TLSDESC)) != 0);
        zorv_vma ie_off = riscv_tls_ie_position(tls_kind, unsigned(word));
        zorv_vma desc_off = riscv_tlsdesc_position(tls_kind, unsigned(word));
        asection *sgot = htab->elf.sgot;

        if ((off & 1) != 0) {
          off &= ~zorv_vma(1);
        } else if (off != minus_one) {
          asection *srelgot = htab->elf.srelgot;
          // A slot is reserved only where .rela.got was made for its records.
          if (srelgot == nullptr) {
            ZORV_ASSERT_FAIL();
            r = zorv_reloc_notsupported;
            break;
          }
          riscv_tls_dyn_decision d = riscv_elf_tls_dynamic_index(info, h);
          unsigned long indx = (unsigned long)d.indx;
          zorv_vma got_addr = sgot != nullptr ? sec_addr(sgot) : 0;
          Elf_Internal_Rela outrel{};

          if ((tls_kind & GOT_TLS_GD) != 0) {
            if (d.need_relocs) {
              outrel.r_offset = got_addr + off;
              outrel.r_addend = 0;
              outrel.r_info = riscv_elf_r_info<ArchSize>(indx, tls_dtpmod_type(ArchSize));
              put_word<ArchSize>(output, sgot, off, 0);
              riscv_elf_append_rela(output, srelgot, &outrel);
              if (indx == 0) {
                ZORV_ASSERT(!unresolved_reloc);
                put_word<ArchSize>(output, sgot, off + word, riscv_dtpoff(info, relocation));
              } else {
                put_word<ArchSize>(output, sgot, off + word, 0);
                outrel.r_info = riscv_elf_r_info<ArchSize>(indx, tls_dtprel_type(ArchSize));
                outrel.r_offset += word;
                riscv_elf_append_rela(output, srelgot, &outrel);
              }
            } else {
              // Module 1 is the executable itself.
              put_word<ArchSize>(output, sgot, off, 1);
              put_word<ArchSize>(output, sgot, off + word, riscv_dtpoff(info, relocation));
            }
          }
          if ((tls_kind & GOT_TLS_IE) != 0) {
            if (d.need_relocs) {
              put_word<ArchSize>(output, sgot, off + ie_off, 0);
              outrel.r_offset = got_addr + off + ie_off;
              outrel.r_addend = indx == 0 ? int64_t(riscv_tpoff(info, relocation)) : 0;
              outrel.r_info = riscv_elf_r_info<ArchSize>(indx, tls_tprel_type(ArchSize));
              riscv_elf_append_rela(output, srelgot, &outrel);
            } else {
              put_word<ArchSize>(output, sgot, off + ie_off, riscv_tpoff(info, relocation));
            }
          }
          if ((tls_kind & GOT_TLSDESC) != 0) {
            // Descriptors are always resolved by the run-time linker, even
            // in a static executable.
            put_word<ArchSize>(output, sgot, off + desc_off, 0);
            outrel.r_offset = got_addr + off + desc_off;
            // The descriptor's offset counts from the TLS block like a TP offset.
            outrel.r_addend = indx == 0 ? int64_t(riscv_tpoff(info, relocation)) : 0;
            outrel.r_info = riscv_elf_r_info<ArchSize>(indx, R_RISCV_TLSDESC);
            riscv_elf_append_rela(output, srelgot, &outrel);
          }
        }

        // The slot offset proper is far below the "no slot" marks.
        ZORV_ASSERT(off < minus_one - 1);
        if (sgot == nullptr || off >= minus_one - 1) {
          r = zorv_reloc_notsupported;
          break;
        }
        relocation = sec_addr(sgot) + off;
        if (r_type == R_RISCV_TLS_GOT_HI20 ||
            (r_type == R_RISCV_TLSDESC_HI20 && tlsdesc_as_initial_exec(info)))
          relocation += ie_off;
        else if (r_type == R_RISCV_TLSDESC_HI20)
          relocation += desc_off;
        if (!riscv_pcrel_add_high(&pcrel_relocs, pc, relocation, r_type, false))
          r = zorv_reloc_overflow;
        unresolved_reloc = false;
        break;
      }

      case R_RISCV_SET_ULEB128:
        if (uleb128_set_rel == nullptr) {
          // Applied with its SUB partner.
          uleb128_set_vma = relocation;
          uleb128_set_rel = rel;
          continue;
        }
        msg.text = "Mismatched R_RISCV_SET_ULEB128, it must be paired with and applied before "
                   "R_RISCV_SUB_ULEB128";
        r = zorv_reloc_dangerous;
        break;

      case R_RISCV_SUB_ULEB128:
        if (uleb128_set_rel != nullptr && uleb128_set_rel->r_offset == rel->r_offset) {
          relocation = uleb128_set_vma - relocation + zorv_vma(uleb128_set_rel->r_addend);
          uleb128_set_vma = 0;
          uleb128_set_rel = nullptr;
          // Older assemblers gave SUB_ULEB128 an addend by mistake; it is
          // never applied, and only reported when asked.
          if (rel->r_addend != 0 && htab->options != nullptr && htab->options->check_uleb128)
            _zorv_error_handler("%pB: warning: R_RISCV_SUB_ULEB128 with non-zero addend, please "
                                "rebuild by marlix 2.42 or up",
                                input_file);
        } else {
          msg.text = "Mismatched R_RISCV_SUB_ULEB128, it must be paired with and applied after "
                     "R_RISCV_SET_ULEB128";
          r = zorv_reloc_dangerous;
        }
        break;

      case R_RISCV_GPREL_I:
      case R_RISCV_GPREL_S: {
        if (!contents_fit(input_section, contents, rel->r_offset, 4)) {
          r = zorv_reloc_outofrange;
          break;
        }
        zorv_vma gp = global_pointer_value(info);
        zorv_vma target = relocation + zorv_vma(rel->r_addend);
        bool x0_base = riscv_valid_12bit_imm(target);
        if (x0_base || riscv_valid_12bit_imm(target - gp)) {
          zorv_byte *location = contents + rel->r_offset;
          unsigned base = 0;
          if (!x0_base) {
            rel->r_addend -= int64_t(gp);
            base = 3; // gp
          }
          riscv_write_insn32(location, riscv_set_rs1(riscv_read_insn32(location), base));
        } else {
          r = zorv_reloc_overflow;
        }
        break;
      }

      case R_RISCV_TPREL_I:
      case R_RISCV_TPREL_S:
        if (!contents_fit(input_section, contents, rel->r_offset, 4)) {
          r = zorv_reloc_outofrange;
          break;
        }
        relocation = riscv_tpoff(info, relocation);
        if (riscv_valid_12bit_imm(relocation + zorv_vma(rel->r_addend))) {
          zorv_byte *location = contents + rel->r_offset;
          riscv_write_insn32(location, riscv_set_rs1(riscv_read_insn32(location), 4)); // tp
        } else {
          r = zorv_reloc_overflow;
        }
        break;

      default:
        r = zorv_reloc_notsupported;
        break;
      }

      // A symbol whose section has no place in the output.
      if (r == zorv_reloc_ok && unresolved_reloc &&
          !((input_section->flags & SEC_DEBUGGING) != 0 && h != nullptr && h->shared_definition) &&
          _zorv_elf_map_section_offset(output, info, input_section, rel->r_offset) != minus_one) {
        msg.format = "%X%P: unresolvable %s relocation against symbol `%s'\n";
        msg.arg1 = howto->name;
        msg.arg2 = message_name();
        r = zorv_reloc_notsupported;
      }
    }

  do_relocation:
    if (r == zorv_reloc_ok)
      r = perform_relocation<ArchSize>(howto, rel, relocation, input_section, input_file, contents);

    // Reports.
    switch (r) {
    case zorv_reloc_ok:
      continue;
    case zorv_reloc_overflow:
      info->callbacks->reloc_overflow(info, h != nullptr ? &h->root : nullptr, message_name(),
                                      howto->name, 0, input_file, input_section, rel->r_offset);
      break;
    case zorv_reloc_undefined:
      info->callbacks->undefined_symbol(info, message_name(), input_file, input_section,
                                        rel->r_offset, true);
      break;
    case zorv_reloc_outofrange:
      if (msg.empty()) msg.format = "%X%P: internal error: out of range error\n";
      break;
    case zorv_reloc_notsupported:
      if (msg.empty()) msg.format = "%X%P: internal error: unsupported relocation error\n";
      break;
    case zorv_reloc_dangerous:
      info->callbacks->reloc_dangerous(
          info, msg.text.empty() ? "dangerous relocation error" : msg.text.c_str(), input_file,
          input_section, rel->r_offset);
      break;
    default:
      msg = reloc_message{};
      msg.format = "%X%P: internal error: unknown error\n";
      break;
    }
    // A dangerous relocation has been reported through its callback already.
    if (r != zorv_reloc_dangerous) {
      if (msg.format != nullptr)
        info->callbacks->error_printf(msg.format, msg.arg1, msg.arg2);
      else if (!msg.text.empty())
        info->callbacks->error_printf("%s", msg.text.c_str());
    }
    // Reported through the callbacks: the link fails without a second report.
    riscv_free_pcrel_relocs(&pcrel_relocs);
    return true;
  }

  bool ok = riscv_pcrel_resolve_lows<ArchSize>(&pcrel_relocs);
  riscv_free_pcrel_relocs(&pcrel_relocs);
  return ok;
}

template int riscv_elf_relocate_section<64>(zorv *, zorv_link_info *, zorv *, asection *,
                                            zorv_byte *, Elf_Internal_Rela *, Elf_Internal_Sym *,
                                            asection **);
template int riscv_elf_relocate_section<32>(zorv *, zorv_link_info *, zorv *, asection *,
                                            zorv_byte *, Elf_Internal_Rela *, Elf_Internal_Sym *,
                                            asection **);

// What riscv_elf_relocate_section does with each relocation, told apart by
// what it touches: a section is unordered when none of its relocations can
// reach a path that appends a dynamic relocation, fills a GOT slot (or
// marks one filled), or goes through an indirect function's entries. The
// rest writes the section's own contents and records, reads what the link
// has fixed by now, and reports through the callbacks.
template <unsigned ArchSize>
bool riscv_elf_relocs_unordered(zorv_link_info *info, zorv *input_file, asection *input_section,
                                const Elf_Internal_Rela *relocs, const Elf_Internal_Sym *local_syms,
                                asection *const *local_sections) {
  constexpr zorv_vma minus_one = ~zorv_vma(0);
  riscv_elf_link_hash_table *htab = riscv_elf_hash_table(info);
  if (htab == nullptr || zorv_link_relocatable(info) || info->wrap_hash != nullptr) return false;
  elf_object_data *tdata = elf_tdata(input_file);
  const Elf_Internal_Shdr *symtab_hdr = &tdata->symtab_hdr;
  elf_link_hash_entry **sym_hashes = tdata->sym_hashes;
  const zorv_vma *local_got_offsets = tdata->local_got.offsets;
  const elf_backend_data *bed = get_elf_backend_data(input_file);
  uint64_t symbol_count = bed->s->sizeof_sym != 0 ? symtab_hdr->sh_size / bed->s->sizeof_sym : 0;

  for (uint32_t i = 0; i < input_section->reloc_count; ++i) {
    const Elf_Internal_Rela *rel = relocs + i;
    unsigned r_type = riscv_elf_r_type<ArchSize>(rel->r_info);
    const reloc_howto_type *howto = riscv_elf_type_to_howto(input_file, r_type);
    if (howto == nullptr) continue;
    unsigned long r_symndx = riscv_elf_r_sym<ArchSize>(rel->r_info);
    elf_link_hash_entry *h = nullptr;
    const Elf_Internal_Sym *sym = nullptr;
    if (r_symndx < symtab_hdr->sh_info) {
      // A bad number is reported (and stops the section) in the relocation.
      if (r_symndx >= symbol_count || local_syms == nullptr || local_sections == nullptr)
        continue;
      sym = local_syms + r_symndx;
      if (ELF_ST_TYPE(sym->st_info) == STT_GNU_IFUNC) return false;
    } else {
      if (sym_hashes == nullptr || r_symndx >= symbol_count ||
          sym_hashes[r_symndx - symtab_hdr->sh_info] == nullptr)
        continue;
      h = elf_follow_link(sym_hashes[r_symndx - symtab_hdr->sh_info]);
      if (h->type == STT_GNU_IFUNC && h->regular_definition) return false;
    }

    switch (r_type) {
    case R_RISCV_32:
    case R_RISCV_64:
      if (word_goes_dynamic<ArchSize>(info, input_section, r_type, howto, h)) return false;
      break;
    case R_RISCV_GOT_HI20:
      // Only a slot already filled (or one the dynamic linker fills) is
      // left as it is.
      if (h != nullptr) {
        zorv_vma off = h->got.offset;
        if (off == minus_one || (got_slot_filled_here(info, htab, h) && !got_slot_written(off)))
          return false;
      } else if (!local_got_slot_exists(local_got_offsets, r_symndx) ||
                 !got_slot_written(local_got_offsets[r_symndx])) {
        return false;
      }
      break;
    case R_RISCV_TLS_GD_HI20:
    case R_RISCV_TLSDESC_HI20:
    case R_RISCV_TLS_GOT_HI20:
    case R_RISCV_GPREL_I:
    case R_RISCV_GPREL_S:
      return false;
    default:
      break;
    }
  }
  return true;
}

template bool riscv_elf_relocs_unordered<64>(zorv_link_info *, zorv *, asection *,
                                             const Elf_Internal_Rela *, const Elf_Internal_Sym *,
                                             asection *const *);
template bool riscv_elf_relocs_unordered<32>(zorv_link_info *, zorv *, asection *,
                                             const Elf_Internal_Rela *, const Elf_Internal_Sym *,
                                             asection *const *);
