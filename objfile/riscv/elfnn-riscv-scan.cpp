// RISC-V relocation scanning: what each input's relocations will need.
//
// Before any address is known the linker walks every relocation once to
// learn which symbols need a GOT slot (and of which TLS kind), which need a
// PLT entry, and how many dynamic relocations each input section will carry
// so that the sizing can reserve them. It also rejects, early and with the
// reason, relocations that cannot work in the kind of output being made --
// an absolute LUI address in position-independent code, a thread-pointer
// offset in a shared library.
#include "objfile/riscv/elfnn-riscv-link.h"

#include "objfile/core/libzorv.h"
#include "objfile/riscv/elfxx-riscv.h"

namespace {

constexpr uint64_t df_static_tls = 0x10;

// The state of one scan.
struct scan_state {
  zorv *input;
  zorv_link_info *info;
  asection *sec;
  riscv_elf_link_hash_table *htab;
  Elf_Internal_Shdr *symtab_hdr;
  unsigned word;
};

const char *howto_name(zorv *input, unsigned int r_type) {
  const reloc_howto_type *howto = riscv_elf_type_to_howto(input, r_type);
  return howto != nullptr && howto->name != nullptr ? howto->name : "<unknown>";
}

bool bad_value() {
  zorv_set_error(zorv_error_bad_value);
  return false;
}

// The name of local symbol `r_symndx`, for messages.
const char *local_name(scan_state &st, const Elf_Internal_Sym *isym) {
  const char *name = zorv_elf_symbol_name(st.input, st.symtab_hdr, isym, nullptr);
  return name != nullptr ? name : "";
}

// The kind of position-independent output being made, for messages.
const char *pic_output_kind(const zorv_link_info *info) {
  return info->output_type == zorv_link_output_pie ? "PIE object" : "shared object";
}

bool bad_static_reloc(scan_state &st, unsigned int r_type, elf_link_hash_entry *h) {
  bool pie = st.info->output_type == zorv_link_output_pie;
  _zorv_error_handler("%pB: relocation %s against `%s' can not be used when making a %s; "
                      "recompile with %s",
                      st.input, howto_name(st.input, r_type),
                      h != nullptr ? h->root.root.string : "a local symbol",
                      pic_output_kind(st.info), pie ? "-fPIE" : "-fPIC");
  return bad_value();
}

// One more GOT reference for `h` or local symbol `r_symndx`.
bool got_reference(scan_state &st, elf_link_hash_entry *h, unsigned long r_symndx) {
  elf_link_hash_table *table = &st.htab->elf;
  if (table->sgot == nullptr && !riscv_elf_make_got_sections(table->dynobj, st.info)) return false;
  if (h != nullptr) {
    h->got.refcount += 1;
    return true;
  }
  // Local GOT counts: one 64-bit count per local symbol, then one TLS-kind
  // byte each, in one block.
  elf_object_data *tdata = elf_tdata(st.input);
  if (tdata->local_got.refcounts == nullptr) {
    uint64_t count = st.symtab_hdr->sh_info;
    uint64_t bytes;
    if (__builtin_mul_overflow(count, uint64_t(sizeof(int64_t) + 1), &bytes)) return false;
    void *block = zorv_zalloc(st.input, bytes);
    if (block == nullptr) return false;
    tdata->local_got.refcounts = static_cast<int64_t *>(block);
    riscv_elf_tdata(st.input)->local_tls_kinds =
        reinterpret_cast<unsigned char *>(tdata->local_got.refcounts + count);
  }
  tdata->local_got.refcounts[r_symndx] += 1;
  return true;
}

// Or's a TLS kind into the symbol's; false (after the message) when the
// symbol is then both a normal and a thread-local one.
bool set_tls_kind(scan_state &st, elf_link_hash_entry *h, unsigned long r_symndx,
                  unsigned char kind) {
  unsigned char *slot = h != nullptr ? &riscv_elf_hash_entry(h)->tls_kind
                                     : &riscv_elf_local_tls_kinds(st.input)[r_symndx];
  *slot |= kind;
  if ((*slot & GOT_NORMAL) != 0 && (*slot & ~GOT_NORMAL) != 0) {
    _zorv_error_handler("%pB: `%s' accessed both as normal and thread local symbol", st.input,
                        h != nullptr ? h->root.root.string : "<local>");
    return false;
  }
  return true;
}

bool got_with_kind(scan_state &st, elf_link_hash_entry *h, unsigned long r_symndx,
                   unsigned char kind) {
  return got_reference(st, h, r_symndx) && set_tls_kind(st, h, r_symndx, kind);
}

// The counters of dynamic relocations against a local symbol live with the
// section that defines it.
elf_dyn_relocs **local_counter_list(scan_state &st, unsigned long r_symndx) {
  Elf_Internal_Sym *isym =
      zorv_elf_local_symbol_cached(&st.htab->elf.sym_cache, st.input, r_symndx);
  if (isym == nullptr) return nullptr;
  asection *s = zorv_elf_index_to_section(st.input, isym->st_shndx);
  if (s == nullptr) s = st.sec;
  elf_section_data *data = elf_section_data_of(s);
  if (data == nullptr) return nullptr;
  return reinterpret_cast<elf_dyn_relocs **>(&data->local_dynrel);
}

// Relocations that copy an address into data or code: the symbol may need a
// PLT entry (a canonical address in an executable) and the place a dynamic
// relocation -- never for a local absolute symbol (`local_abs`), whose value
// no load address changes.
bool static_reloc(scan_state &st, unsigned int r_type, elf_link_hash_entry *h,
                  unsigned long r_symndx, bool local_abs = false) {
  zorv_link_info *info = st.info;
  asection *sec = st.sec;
  bool pic = zorv_link_pic(info);
  if (h != nullptr && (!pic || h->type == STT_GNU_IFUNC)) {
    h->non_got_reference = 1;
    h->pointer_equality_needed = 1;
    if (!h->regular_definition || (sec->flags & (SEC_CODE | SEC_READONLY)) != 0) {
      h->plt.refcount += 1;
    }
  }

  const reloc_howto_type *howto = riscv_elf_type_to_howto(st.input, r_type);
  bool pc_relative = howto != nullptr && howto->pc_relative;
  bool alloc = (sec->flags & SEC_ALLOC) != 0;
  bool needed = (pic && alloc &&
                 (!pc_relative || (h != nullptr && (!info->bind_symbolic ||
                                                    h->root.type == zorv_link_hash_defweak ||
                                                    !h->regular_definition)))) ||
                (!pic && alloc && h != nullptr &&
                 (h->root.type == zorv_link_hash_defweak || !h->regular_definition)) ||
                (!pic && h != nullptr && h->type == STT_GNU_IFUNC && (sec->flags & SEC_CODE) == 0);
  if (!needed || local_abs) return true;

  zorv *dynobj = st.htab->elf.dynobj;
  if (_zorv_elf_make_dynamic_reloc_section(sec, dynobj, st.word == 8 ? 3 : 2, st.input, true) ==
      nullptr)
    return false;

  elf_dyn_relocs **head = h != nullptr ? &h->dyn_relocs : local_counter_list(st, r_symndx);
  if (head == nullptr) return false;
  elf_dyn_relocs *p = *head;
  if (p == nullptr || p->sec != sec) {
    p = static_cast<elf_dyn_relocs *>(zorv_zalloc(dynobj, sizeof(elf_dyn_relocs)));
    if (p == nullptr) return false;
    p->next = *head;
    p->sec = sec;
    *head = p;
  }
  p->count += 1;
  if (pc_relative) p->pc_count += 1;
  return true;
}

bool scan_section(zorv *input, zorv_link_info *info, asection *sec,
                  const Elf_Internal_Rela *relocs, riscv_elf_link_hash_table *htab) {
  if (htab->elf.dynobj == nullptr) htab->elf.dynobj = input;

  scan_state st{input, info, sec, htab, &elf_tdata(input)->symtab_hdr, riscv_elf_word_bytes(input)};
  bool rv64 = st.word == 8;
  uint64_t symcount =
      st.symtab_hdr->sh_entsize == 0 ? 0 : st.symtab_hdr->sh_size / st.symtab_hdr->sh_entsize;
  uint64_t locals = st.symtab_hdr->sh_info;
  elf_link_hash_entry **sym_hashes = elf_tdata(input)->sym_hashes;
  bool pic = zorv_link_pic(info);
  bool shared = info->output_type == zorv_link_output_shared;

  for (uint32_t i = 0; i < sec->reloc_count; i++) {
    const Elf_Internal_Rela *rel = &relocs[i];
    unsigned int r_type = rv64 ? uint32_t(rel->r_info) : uint32_t(rel->r_info & 0xff);
    uint64_t r_symndx = rv64 ? rel->r_info >> 32 : (rel->r_info >> 8) & 0xffffff;

    if (r_symndx >= symcount || (r_symndx >= locals && sym_hashes == nullptr)) {
      _zorv_error_handler("%pB: bad symbol index: %d", input, int(r_symndx));
      return false;
    }

    elf_link_hash_entry *h = nullptr;
    Elf_Internal_Sym *isym = nullptr;
    bool is_abs_symbol = false;
    if (r_symndx < locals) {
      isym = zorv_elf_local_symbol_cached(&htab->elf.sym_cache, input, r_symndx);
      if (isym == nullptr) return false;
      is_abs_symbol = isym->st_shndx == SHN_ABS;
      if (ELF_ST_TYPE(isym->st_info) == STT_GNU_IFUNC) {
        riscv_elf_link_hash_entry *lh = riscv_elf_get_local_sym_hash(htab, input, r_symndx, true);
        if (lh == nullptr) return false;
        h = &lh->elf;
        h->root.root.string = local_name(st, isym);
        h->type = STT_GNU_IFUNC;
        h->regular_definition = 1;
        h->regular_reference = 1;
        h->forced_local = 1;
        h->root.type = zorv_link_hash_defined;
      }
    } else {
      h = sym_hashes[r_symndx - locals];
      if (h == nullptr) {
        _zorv_error_handler("%pB: bad symbol index: %d", input, int(r_symndx));
        return false;
      }
      h = elf_follow_link(h);
      is_abs_symbol =
          (h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak) &&
          zorv_is_abs_section(h->root.u.def.section) && !h->root.relative_from_absolute;
    }

    if (h != nullptr) {
      switch (r_type) {
      case R_RISCV_32:
      case R_RISCV_64:
      case R_RISCV_CALL:
      case R_RISCV_CALL_PLT:
      case R_RISCV_HI20:
      case R_RISCV_GOT_HI20:
      case R_RISCV_PCREL_HI20:
        if (h->type == STT_GNU_IFUNC) {
          if (htab->elf.dynobj == nullptr) htab->elf.dynobj = input;
          if (!_zorv_elf_create_ifunc_sections(htab->elf.dynobj, info)) return false;
        }
        break;
      default:
        break;
      }
      h->regular_reference = 1;
    }

    switch (r_type) {
    case R_RISCV_TLS_GD_HI20:
      if (!got_with_kind(st, h, r_symndx, GOT_TLS_GD)) return false;
      break;

    case R_RISCV_TLS_GOT_HI20:
      if (shared) info->dt_flags |= df_static_tls;
      if (!got_with_kind(st, h, r_symndx, GOT_TLS_IE)) return false;
      break;

    case R_RISCV_GOT_HI20:
      if (!got_with_kind(st, h, r_symndx, GOT_NORMAL)) return false;
      break;

    case R_RISCV_TLSDESC_HI20:
      // An executable turns descriptor accesses into initial-exec ones.
      if (!got_with_kind(st, h, r_symndx,
                         info->output_type == zorv_link_output_executable ||
                                 info->output_type == zorv_link_output_pie
                             ? GOT_TLS_IE
                             : GOT_TLSDESC))
        return false;
      break;

    case R_RISCV_CALL:
    case R_RISCV_CALL_PLT:
      // A call to a local function goes straight there; a global one may
      // need a PLT entry, which sizing decides.
      if (h != nullptr) {
        h->needs_plt = 1;
        h->plt.refcount += 1;
      }
      break;

    case R_RISCV_PCREL_HI20:
      if (h != nullptr && h->type == STT_GNU_IFUNC) {
        h->non_got_reference = 1;
        h->pointer_equality_needed = 1;
        h->plt.refcount += 1;
      }
      if (pic && is_abs_symbol && (h == nullptr || !h->root.script_defined)) {
        const char *name = h != nullptr ? h->root.root.string : local_name(st, isym);
        _zorv_error_handler("%pB: relocation %s against absolute symbol `%s' can not be used "
                            "when making a %s",
                            input, howto_name(input, r_type), name, pic_output_kind(info));
        return bad_value();
      }
      [[fallthrough]];
    case R_RISCV_JAL:
    case R_RISCV_BRANCH:
    case R_RISCV_RVC_BRANCH:
    case R_RISCV_RVC_JUMP:
      // In position-independent output these bind locally.
      if (pic) break;
      if (!static_reloc(st, r_type, h, r_symndx)) return false;
      break;

    case R_RISCV_TPREL_HI20:
      if (shared) return bad_static_reloc(st, r_type, h);
      if (h != nullptr) set_tls_kind(st, h, r_symndx, GOT_TLS_LE); // reported, not fatal
      break;

    case R_RISCV_HI20:
      // An absolute value is a link-time constant in any output.
      if (pic && is_abs_symbol) break;
      if (pic) return bad_static_reloc(st, r_type, h);
      if (!static_reloc(st, r_type, h, r_symndx)) return false;
      break;

    case R_RISCV_32:
      if (rv64 && pic && (sec->flags & SEC_ALLOC) != 0) {
        // RV64 has no 32-bit dynamic relocation: only an absolute value fits.
        if (is_abs_symbol) break;
        _zorv_error_handler("%pB: relocation %s against non-absolute symbol `%s' can not be "
                            "used in RV64 when making a %s",
                            input, howto_name(input, r_type),
                            h != nullptr ? h->root.root.string : "a local symbol",
                            pic_output_kind(info));
        return bad_value();
      }
      if (!static_reloc(st, r_type, h, r_symndx, h == nullptr && is_abs_symbol)) return false;
      break;

    case R_RISCV_64:
    case R_RISCV_RELATIVE:
    case R_RISCV_COPY:
    case R_RISCV_JUMP_SLOT:
      if (!static_reloc(st, r_type, h, r_symndx, h == nullptr && is_abs_symbol)) return false;
      break;

    default:
      break;
    }
  }
  return true;
}

} // namespace

bool riscv_elf_check_relocs(zorv *input, zorv_link_info *info, asection *sec,
                            const Elf_Internal_Rela *relocs) {
  if (zorv_link_relocatable(info)) return true;
  riscv_elf_link_hash_table *htab = riscv_elf_hash_table(info);
  if (htab == nullptr) return false;
  if (scan_section(input, info, sec, relocs, htab)) return true;
  htab->scan_stopped = true;
  return false;
}
