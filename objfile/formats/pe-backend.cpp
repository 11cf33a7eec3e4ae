// The COFF back-end record of "pei-riscv64-little": the record sizes of
// this COFF variant and the hooks the generic COFF code calls, in the order
// of the record. The COFF-style final link that some hooks serve is not
// part of this library: those slots are empty, as the record says.
#include "objfile/core/linker.h"
#include "objfile/formats/pe.h"

#include <cstring>

namespace {

void swap_aux_in(const zorv_byte *ext, internal_auxent *in) {
  std::memcpy(in->raw, ext, pe_symesz);
  in->tag = nullptr;
  in->end = nullptr;
}

void swap_lineno_in(const zorv_byte *ext, uint32_t *addr, uint16_t *line) {
  *addr = uint32_t(zorv_get_le32(ext));
  *line = uint16_t(zorv_get_le16(ext + 4));
}

void swap_aux_out(const internal_auxent *in, zorv_byte *ext) {
  std::memcpy(ext, in->raw, pe_symesz);
}

void swap_sym_out(const internal_syment *in, zorv_byte *ext) {
  zorv_put_le32(uint32_t(in->value), ext + 8);
  zorv_put_le16(uint16_t(in->scnum), ext + 12);
  zorv_put_le16(in->type, ext + 14);
  ext[16] = in->sclass;
  ext[17] = in->numaux;
}

void swap_lineno_out(uint32_t addr, uint16_t line, zorv_byte *ext) {
  zorv_put_le32(addr, ext);
  zorv_put_le16(line, ext + 4);
}

void swap_reloc_out(const internal_reloc *in, zorv_byte *ext) {
  zorv_put_le32(uint32_t(in->r_vaddr), ext);
  zorv_put_le32(uint32_t(in->r_symndx), ext + 4);
  zorv_put_le16(in->r_type, ext + 8);
  zorv_put_le32(in->r_offset, ext + 10);
}

void swap_filehdr_out(zorv *zfile, const internal_filehdr *in, zorv_byte *ext) {
  pei_swap_file_header_out(zfile, in, ext);
}

void swap_aouthdr_out(zorv *zfile, zorv_byte *ext) {
  pei_swap_optional_header_out(zfile, ext);
}

bool swap_scnhdr_out(zorv *zfile, const internal_scnhdr *in, bool is_text, zorv_byte *ext) {
  return pei_swap_section_header_out(zfile, in, is_text, ext);
}

bool set_long_section_names(zorv *zfile, bool enable) {
  if (pe_data(zfile) != nullptr) pe_data(zfile)->long_section_names = enable;
  return true;
}

void swap_reloc_in(const zorv_byte *ext, internal_reloc *in) {
  in->r_vaddr = zorv_get_le32(ext);
  in->r_symndx = int32_t(uint32_t(zorv_get_le32(ext + 4)));
  in->r_type = uint16_t(zorv_get_le16(ext + 8));
  in->r_offset = uint32_t(zorv_get_le32(ext + 10));
}

bool bad_format_hook(const internal_filehdr *fhdr) {
  return fhdr->magic == pe_machine_riscv64;
}

// The machine is the only thing a file header can get wrong here.
bool set_arch_mach_hook(zorv *zfile) {
  return zfile->target->set_arch_mach(zfile, zorv_arch_riscv, pe_mach_riscv64);
}

// Alignment field 1-14 is 2**(field - 1). Fields 0 and 15 (what images
// usually carry) say nothing, so the section keeps the power the
// new-section hook gave it. The section keeps its virtual size and header
// flags (its data was made by the caller).
void set_alignment_hook(zorv *, asection *sec, const internal_scnhdr *hdr) {
  unsigned field = (hdr->flags >> 20) & 0xf;
  if (field >= 1 && field <= 14) sec->alignment_power = field - 1;
  sec->lma = sec->vma;
  coff_section_tdata *cs = coff_section_data_if(sec);
  if (cs == nullptr) return;
  cs->virt_size = hdr->virt_size;
  cs->pe_flags = hdr->flags;
  cs->has_pe = true;
}

bool symname_in_debug(zorv *, const internal_syment *) {
  return false;
}

// Checks the pair and prints nothing: this target has no auxiliary
// entries of its own.
bool print_aux(zorv *, FILE *, combined_entry_type *, combined_entry_type *sym,
               combined_entry_type *aux, unsigned) {
  if (!sym->is_sym) ZORV_ASSERT_FAIL();
  if (aux->is_sym) ZORV_ASSERT_FAIL();
  return false;
}

void reloc16_extra_cases(zorv *) {}

int dummy_reloc16_estimate(zorv *) {
  ZORV_FAIL();
}

const reloc_howto_type *rtype_to_howto(zorv *, unsigned) {
  return nullptr;
}

bool link_output_has_begun(zorv *zfile, coff_final_link_info *) {
  return zfile->output_begun;
}

} // namespace

constinit const coff_format_record pei_riscv64_backend = {
    .swap_aux_in = swap_aux_in,
    .swap_sym_in = pei_swap_symbol_in,
    .swap_lineno_in = swap_lineno_in,
    .swap_aux_out = swap_aux_out,
    .swap_sym_out = swap_sym_out,
    .swap_lineno_out = swap_lineno_out,
    .swap_reloc_out = swap_reloc_out,
    .swap_filehdr_out = swap_filehdr_out,
    .swap_aouthdr_out = swap_aouthdr_out,
    .swap_scnhdr_out = swap_scnhdr_out,
    .filhsz = pe_filhsz,
    .aouthsz = pe_aouthsz,
    .scnhsz = pe_scnhsz,
    .symesz = pe_symesz,
    .auxesz = pe_symesz,
    .relsz = pe_relsz,
    .linesz = pe_linesz,
    .filnmlen = pe_filnmlen,
    .long_filenames = false,
    .long_section_names = false,
    .set_long_section_names = set_long_section_names,
    .default_section_alignment_power = 2,
    .force_symnames_in_strings = false,
    .debug_string_prefix_length = 2,
    .max_nscns = pe_max_sections,
    .swap_filehdr_in = coff_swap_file_header_in,
    .swap_aouthdr_in = pei_swap_optional_header_in,
    .swap_reloc_in = swap_reloc_in,
    .bad_format_hook = bad_format_hook,
    .set_arch_mach_hook = set_arch_mach_hook,
    .mkobject_hook = pei_mkobject_hook,
    .styp_to_sec_flags_hook = pei_section_flags_from_header,
    .set_alignment_hook = set_alignment_hook,
    .slurp_symbol_table = coff_slurp_symbol_table,
    .symname_in_debug = symname_in_debug,
    .pointerize_aux_hook = nullptr,
    .print_aux = print_aux,
    .reloc16_extra_cases = reloc16_extra_cases,
    .reloc16_estimate = dummy_reloc16_estimate,
    .classify_symbol = pei_symbol_kind,
    .compute_section_file_positions = pei_place_sections,
    .start_final_link = nullptr,
    .relocate_section = nullptr,
    .rtype_to_howto = rtype_to_howto,
    .adjust_symndx = nullptr,
    .link_add_one_symbol = _zorv_generic_link_add_one_symbol,
    .link_output_has_begun = link_output_has_begun,
    .final_link_postscript = pei_link_postscript,
    .print_pdata = nullptr,
};
