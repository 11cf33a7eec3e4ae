// Relocating and writing one input file of an ELF final link.
//
// An input's sections reach the output whole: their contents are read once,
// the back end applies the relocations in place (it needs the local symbols
// and the section each one lies in, so those are read first and kept in the
// final link's shared buffers), and the bytes are written at the section's
// output offset. When the output keeps relocations (a relocatable link or
// --emit-relocs) they are rewritten to output offsets and output symbol
// indexes: a local symbol becomes its output index (staged now if it was not
// written yet), a section symbol the output section's symbol, and a global
// symbol is marked so that the output symbol pass writes it; its index is
// put in once .symtab is complete.
//
// A relocation that names a symbol of a discarded duplicate section (COMDAT
// or link-once) is reported, and redirected to the copy that was kept where
// that is safe.
#include "objfile/elflink/elflink-relocate.h"

#include "objfile/core/cache.h"
#include "objfile/core/compress.h"
#include "objfile/core/libzorv.h"
#include "objfile/elf/elf-layout.h"
#include "objfile/elf/elf-target.h"
#include "objfile/core/zorvio.h"
#include "objfile/elflink/elflink-deferred.h"
#include "objfile/elflink/elflink-discard.h"
#include "objfile/elflink/elflink-messages.h"
#include "objfile/elflink/elflink-outsyms.h"
#include "objfile/elflink/elflink-relocs.h"
#include "objfile/elflink/elflink.h"
#include "utility/strutil.h"
#include "utility/thread-pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace {

// How the symbol part and the type part of r_info are split, by class.
struct reloc_info_split {
  unsigned shift;
  uint64_t type_mask;
};

reloc_info_split info_split(const elf_backend_data *bed) {
  if (bed->s->arch_size == 32) return {8, 0xff};
  return {32, 0xffffffff};
}

// The local symbols of an input and where its globals start in sym_hashes.
struct local_symbol_range {
  size_t count;        // symbols read as locals
  size_t first_global; // the symbol index of sym_hashes[0]
  size_t total;        // symbols in the table
  // Every local's name (a section symbol's: its section's) is in a string
  // table already read, or its lookup fails without a word: it may be
  // looked up only when a message needs it.
  bool names_at_hand;
};

// A mixed table (locals and globals interleaved) is read whole and its
// globals are found from index 0; otherwise sh_info splits the table.
bool input_symbol_range(zorv *input, local_symbol_range *range) {
  const elf_backend_data *bed = get_elf_backend_data(input);
  const Elf_Internal_Shdr *symtab_hdr = &elf_tdata(input)->symtab_hdr;
  size_t total = bed->s->sizeof_sym != 0 ? symtab_hdr->sh_size / bed->s->sizeof_sym : 0;
  range->total = total;
  if (elf_tdata(input)->bad_symtab) {
    range->count = total;
    range->first_global = 0;
    return true;
  }
  if (symtab_hdr->sh_info > total) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  range->count = symtab_hdr->sh_info;
  range->first_global = symtab_hdr->sh_info;
  return true;
}

// The names_at_hand of a file's `count` local symbols `syms`.
bool local_names_at_hand(zorv *input, const Elf_Internal_Sym *syms, size_t count) {
  const elf_object_data *tdata = elf_tdata(input);
  uint64_t max_name = 0;
  for (size_t i = 0; i < count; ++i)
    max_name = std::max(max_name, syms[i].st_name);
  uint64_t max_section_name = 0;
  if (tdata->section_headers != nullptr)
    for (unsigned i = 0; i < tdata->num_sections; ++i)
      if (tdata->section_headers[i] != nullptr)
        max_section_name = std::max<uint64_t>(max_section_name, tdata->section_headers[i]->sh_name);
  return zorv_elf_string_lookup_is_quiet(
             zorv_elf_string_section_header(input, tdata->symtab_hdr.sh_link), max_name) &&
         zorv_elf_string_lookup_is_quiet(
             zorv_elf_string_section_header(input, tdata->elf_header.e_shstrndx),
             max_section_name);
}

// The section a local symbol is defined in, as the section map keeps it.
asection *local_symbol_section(zorv *input, const Elf_Internal_Sym *isym) {
  if (isym->st_shndx == SHN_UNDEF) return zorv_und_section_ptr;
  if (isym->st_shndx == SHN_ABS) return zorv_abs_section_ptr;
  if (isym->st_shndx == SHN_COMMON) return zorv_com_section_ptr;
  asection *sec = zorv_elf_index_to_section(input, isym->st_shndx);
  return sec != nullptr ? sec : zorv_und_section_ptr;
}

// Whether a section was thrown away: a duplicate (its output section is the
// absolute section) that is neither merged nor only a source of symbols.
bool section_discarded(const asection *sec) {
  return !zorv_is_abs_section(sec) && sec->output_section != nullptr &&
         zorv_is_abs_section(sec->output_section) && sec->sec_info_type != SEC_INFO_TYPE_MERGE &&
         sec->sec_info_type != SEC_INFO_TYPE_JUST_SYMS;
}

// The hash entry of global symbol `symndx` of the input, followed through
// indirect and warning links; null when the input has none for it.
elf_link_hash_entry *global_entry(zorv *input, const local_symbol_range &range, uint64_t symndx) {
  elf_link_hash_entry **sym_hashes = elf_tdata(input)->sym_hashes;
  if (sym_hashes == nullptr || symndx < range.first_global || symndx >= range.total) return nullptr;
  elf_link_hash_entry *h = sym_hashes[symndx - range.first_global];
  return h != nullptr ? elf_follow_link(h) : nullptr;
}

// A relocation's symbol is a global when it lies past the locals, or when a
// mixed table left no section for it.
bool is_global_symbol(const elf_final_link_info *flinfo, const local_symbol_range &range,
                      uint64_t symndx) {
  return symndx >= range.count || flinfo->section_map[symndx] == nullptr;
}

// Moves a local symbol's value to the output: relative to its output
// section in a relocatable link, an address otherwise, and a TLS symbol
// relative to the TLS segment.
void symbol_value_to_output(elf_final_link_info *flinfo, Elf_Internal_Sym *sym, asection *sec) {
  sym->st_value += sec->output_offset;
  if (zorv_link_relocatable(flinfo->info)) return;
  sym->st_value += sec->output_section->vma;
  if (ELF_ST_TYPE(sym->st_info) == STT_TLS) {
    asection *tls_sec = elf_hash_table(flinfo->info)->tls_sec;
    if (tls_sec != nullptr)
      sym->st_value -= tls_sec->vma;
    else
      // No TLS segment to be relative to (sections were garbage-collected).
      sym->st_info = ELF_ST_INFO(ELF_ST_BIND(sym->st_info), STT_NOTYPE);
  }
}

// Stages local symbol `symndx`, which no earlier step wrote, so that an
// output relocation or a group can name it; its value is moved by `offset`
// in addition to its section's output section. Records and returns the
// output index through *index.
bool stage_named_local(elf_final_link_info *flinfo, zorv *input, uint64_t symndx,
                       zorv_vma value_offset, bool to_output_value, int64_t *index) {
  Elf_Internal_Shdr *symtab_hdr = &elf_tdata(input)->symtab_hdr;
  asection *sec = flinfo->section_map[symndx];
  Elf_Internal_Sym sym = flinfo->int_syms[symndx];
  const char *name =
      zorv_elf_string_from_section(input, symtab_hdr->sh_link, uint32_t(sym.st_name));
  if (name == nullptr) return false;
  if (sec == nullptr || sec->output_section == nullptr) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  sym.st_shndx = _zorv_elf_section_to_index(flinfo->output, sec->output_section);
  if (sym.st_shndx == SHN_NOT_REPRESENTABLE) return false;
  if (to_output_value)
    symbol_value_to_output(flinfo, &sym, sec);
  else
    sym.st_value += value_offset;
  int64_t out_index = flinfo->output->symcount;
  int ret = elf_link_add_output_symbol(flinfo, name, &sym, sec, nullptr);
  if (ret == 0) return false;
  if (ret != 1) ZORV_FAIL(); // the back end may not leave out a symbol that must be written
  flinfo->index_map[symndx] = out_index;
  *index = out_index;
  return true;
}

// What the walk over an input's local symbols finds for one of them before
// its name is looked up: its section (the one it was merged into, its value
// moved there) is put in *section, and it is left out of the output
// .symtab, or may be written.
enum class local_fate { left_out, may_be_written, not_ahead };

// Whether local symbol `name` of section `isec` is a local label the
// output goes without: all of them with --discard-locals, those of merged
// sections in a final link unless every local is kept.
bool left_out_as_local_label(zorv_link_info *info, zorv *input, const asection *isec,
                             const char *name) {
  bool dropped = info->discard == 2 || (info->discard == 0 && !zorv_link_relocatable(info) &&
                                        (isec->flags & SEC_MERGE) != 0);
  return dropped && input->target->is_local_label_name(input, name);
}

// The fate of local symbol `isym`. `ahead` asks it of another thread, ahead
// of the input's turn: then only what changes nothing and says nothing is
// done, and a name is looked at when the lookup is quiet; not_ahead when
// the link's thread must see to the symbol itself (the input is then linked
// the ordinary way).
[[gnu::always_inline]] inline local_fate classify_local(zorv *output, zorv_link_info *info,
                                                      zorv *input, Elf_Internal_Sym *isym,
                                                      asection **section, bool ahead) {
  *section = nullptr;
  if (elf_tdata(input)->bad_symtab && ELF_ST_BIND(isym->st_info) != STB_LOCAL)
    return local_fate::left_out;

  asection *isec = local_symbol_section(input, isym);
  if (isec->sec_info_type == SEC_INFO_TYPE_MERGE && ELF_ST_TYPE(isym->st_info) != STT_SECTION) {
    // Past the end is reported; the maps were made before any thread looks.
    if (ahead && isym->st_value > isec->rawsize) return local_fate::not_ahead;
    isym->st_value = _zorv_merged_section_offset(output, &isec, elf_section_data_of(isec)->sec_info,
                                                 isym->st_value);
  }
  *section = isec;

  // Relocations use the output's section symbols instead.
  if (zorv_is_und_section(isec) || ELF_ST_TYPE(isym->st_info) == STT_SECTION)
    return local_fate::left_out;
  if (info->strip == 3 || info->discard == 3) return local_fate::left_out;
  if (isym->st_shndx < SHN_LORESERVE &&
      (isec->output_section == nullptr ||
       _zorv_section_removed_from_list(output, isec->output_section)))
    return local_fate::left_out;
  // Symbols of sections that were thrown away are not written either.
  if (isec->output_section == nullptr) return local_fate::left_out;
  if (!ahead) return local_fate::may_be_written;

  // The name, where its table is read already and holds it.
  const Elf_Internal_Shdr *strtab =
      zorv_elf_string_section_header(input, elf_tdata(input)->symtab_hdr.sh_link);
  if (isym->st_name == 0 || strtab == nullptr || strtab->contents == nullptr ||
      isym->st_name >= strtab->sh_size || strtab->contents[strtab->sh_size - 1] != '\0')
    return local_fate::may_be_written;
  const char *name = reinterpret_cast<const char *>(strtab->contents) + isym->st_name;
  if (info->strip == 2) return local_fate::may_be_written;
  return left_out_as_local_label(info, input, isec, name) ? local_fate::left_out
                                                          : local_fate::may_be_written;
}

// Stages local symbol `i`, whose fate was may_be_written, when it belongs
// in the output .symtab; `*first_written` says whether one of the input's
// was staged already.
[[gnu::always_inline]] inline bool stage_local_symbol(elf_final_link_info *flinfo, zorv *input, size_t i,
                                                      bool *first_written) {
  zorv_link_info *info = flinfo->info;
  zorv *output = flinfo->output;
  Elf_Internal_Shdr *symtab_hdr = &elf_tdata(input)->symtab_hdr;
  // What link-time optimisation produced has no source file of its own.
  bool lto_product = input->lto_output;
  Elf_Internal_Sym *isym = &flinfo->int_syms[i];
  asection *isec = flinfo->section_map[i];

  const char *name =
      zorv_elf_string_from_section(input, symtab_hdr->sh_link, uint32_t(isym->st_name));
  if (name == nullptr) return false;
  if (info->strip == 2 && (info->keep_hash == nullptr ||
                           zorv_hash_lookup(info->keep_hash, name, false, false) == nullptr))
    return true;
  if (left_out_as_local_label(info, input, isec, name)) return true;

  if (ELF_ST_TYPE(isym->st_info) == STT_FILE) {
    if (lto_product) return true;
    flinfo->file_symbol_count++;
  }

  // Every input's locals start with the name of the file they came from.
  if (!*first_written) {
    *first_written = true;
    if (ELF_ST_TYPE(isym->st_info) != STT_FILE) {
      flinfo->file_symbol_count++;
      Elf_Internal_Sym file_sym{};
      file_sym.st_info = ELF_ST_INFO(STB_LOCAL, STT_FILE);
      file_sym.st_shndx = SHN_ABS;
      const char *file_name = lto_product ? nullptr : path_basename(input->filename);
      if (elf_link_add_output_symbol(flinfo, file_name, &file_sym, zorv_abs_section_ptr,
                                     nullptr) == 0)
        return false;
    }
  }

  Elf_Internal_Sym osym = *isym;
  osym.st_shndx = _zorv_elf_section_to_index(output, isec->output_section);
  if (osym.st_shndx == SHN_NOT_REPRESENTABLE) return false;
  symbol_value_to_output(flinfo, &osym, isec);

  int64_t out_index = output->symcount;
  int ret = elf_link_add_output_symbol(flinfo, name, &osym, isec, nullptr);
  if (ret == 0) return false;
  if (ret == 1) flinfo->index_map[i] = out_index;
  return true;
}

// The input's local symbols that belong in the output .symtab.
bool output_local_symbols(elf_final_link_info *flinfo, zorv *input,
                          const local_symbol_range &range) {
  bool first_written = false;
  for (size_t i = 0; i < range.count; i++) {
    flinfo->index_map[i] = -1;
    if (classify_local(flinfo->output, flinfo->info, input, &flinfo->int_syms[i],
                       &flinfo->section_map[i], false) == local_fate::left_out)
      continue;
    if (!stage_local_symbol(flinfo, input, i, &first_written)) return false;
  }
  return true;
}

// The same for an input prepared ahead: its symbols' fates are known, and
// only those that may be written are looked at.
bool output_prepared_local_symbols(elf_final_link_info *flinfo, zorv *input,
                                   const local_symbol_range &range,
                                   const std::vector<uint32_t> &may_be_written) {
  if (range.count != 0) memset(flinfo->index_map, 0xff, range.count * sizeof(int64_t));
  bool first_written = false;
  for (uint32_t i : may_be_written)
    if (!stage_local_symbol(flinfo, input, i, &first_written)) return false;
  return true;
}

// The group signature of a SHT_GROUP section of a relocatable link: the
// output group's sh_info names the signature symbol's output index.
bool set_group_signature(elf_final_link_info *flinfo, zorv *input, asection *group,
                         const local_symbol_range &range) {
  Elf_Internal_Shdr *hdr = &elf_section_data_of(group)->this_hdr;
  uint64_t symndx = hdr->sh_info;
  int64_t index = 0;
  if (symndx >= range.total) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  if (is_global_symbol(flinfo, range, symndx)) {
    elf_link_hash_entry *h = global_entry(input, range, symndx);
    if (h == nullptr) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    h->symtab_index = elf_symtab_index_output_reloc;
    index = elf_symtab_index_output_reloc;
  } else if (ELF_ST_TYPE(flinfo->int_syms[symndx].st_info) == STT_SECTION) {
    asection *sec = flinfo->section_map[symndx];
    if (sec->output_section == nullptr) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    index = sec->output_section->target_index;
  } else {
    index = flinfo->index_map[symndx];
    if (index == -1 &&
        !stage_named_local(flinfo, input, symndx, group->output_offset, false, &index))
      return false;
  }
  elf_section_data_of(group->output_section)->this_hdr.sh_info = uint32_t(index);
  return true;
}

// One relocation slot of the output's hashes arrays: which record and
// which entry.
struct hash_slot {
  elf_section_reloc_data *reldata;
  size_t index;
};

bool slot_in_range(const hash_slot &slot) {
  const Elf_Internal_Shdr *hdr = slot.reldata->hdr;
  return hdr != nullptr && slot.reldata->hashes != nullptr && hdr->sh_entsize != 0 &&
         slot.index < hdr->sh_size / hdr->sh_entsize;
}

// Rewrites the relocations of one input section for the output: output
// offsets, output symbol indexes, and the global symbols they name noted
// in the output section's hashes arrays.
bool rewrite_relocs_for_output(elf_final_link_info *flinfo, zorv *input, asection *o,
                               Elf_Internal_Rela *relocs, const local_symbol_range &range) {
  zorv *output = flinfo->output;
  zorv_link_info *info = flinfo->info;
  const elf_backend_data *bed = get_elf_backend_data(output);
  reloc_info_split split = info_split(bed);
  bool relocatable = zorv_link_relocatable(info);
  elf_section_data *esdi = elf_section_data_of(o);
  elf_section_data *esdo = elf_section_data_of(o->output_section);
  unsigned int int_rels = bed->s->int_rels_per_ext_rel;

  size_t rel_entries = 0;
  if (esdi->rel.hdr != nullptr && esdi->rel.hdr->sh_entsize != 0)
    rel_entries = esdi->rel.hdr->sh_size / esdi->rel.hdr->sh_entsize;
  size_t total = size_t(o->reloc_count) * int_rels;
  size_t rel_part = rel_entries * int_rels;

  hash_slot slot{&esdo->rel, esdo->rel.count};
  bool rela_normal = false;
  zorv_vma last_offset = o->output_offset + (relocatable ? 0 : o->output_section->vma);
  unsigned int next_erel = 0;

  for (size_t i = 0; i < total; i++, next_erel++) {
    Elf_Internal_Rela *irela = &relocs[i];
    if (next_erel == int_rels) {
      slot.index++;
      next_erel = 0;
    }
    if (i == rel_part) {
      slot = {&esdo->rela, esdo->rela.count};
      rela_normal = bed->rela_normal;
    }

    zorv_vma offset = _zorv_elf_map_section_offset(output, info, o, irela->r_offset);
    if (offset >= zorv_vma(-2)) {
      // The entry was removed by editing: a type-0 relocation at the
      // previous offset keeps the offsets ascending.
      irela->r_offset = last_offset;
      irela->r_info = 0;
      irela->r_addend = 0;
      continue;
    }
    irela->r_offset = offset + o->output_offset + (relocatable ? 0 : o->output_section->vma);
    last_offset = irela->r_offset;

    uint64_t symndx = irela->r_info >> split.shift;
    if (symndx == 0) continue;

    if (is_global_symbol(flinfo, range, symndx)) {
      elf_link_hash_entry *h = global_entry(input, range, symndx);
      if (h == nullptr) {
        zorv_set_error(zorv_error_bad_value);
        return false;
      }
      ZORV_ASSERT(h->symtab_index < 0);
      h->symtab_index = elf_symtab_index_output_reloc;
      if (!slot_in_range(slot)) {
        zorv_set_error(zorv_error_bad_value);
        return false;
      }
      // The index goes in once .symtab is written.
      slot.reldata->hashes[slot.index] = h;
      continue;
    }

    // A local or section symbol carries its final index already.
    if (slot_in_range(slot)) slot.reldata->hashes[slot.index] = nullptr;
    Elf_Internal_Sym *isym = &flinfo->int_syms[symndx];
    asection *sec = flinfo->section_map[symndx];
    int64_t out_index = 0;
    if (ELF_ST_TYPE(isym->st_info) == STT_SECTION) {
      if (sec != nullptr && zorv_is_abs_section(sec)) {
        out_index = 0;
      } else if (sec == nullptr || sec->owner == nullptr) {
        zorv_set_error(zorv_error_bad_value);
        return false;
      } else {
        asection *osec = sec->output_section;
        if (osec != nullptr && zorv_is_abs_section(osec) && sec->kept_section != nullptr &&
            sec->kept_section->output_section != nullptr) {
          osec = sec->kept_section->output_section;
          irela->r_addend -= int64_t(osec->vma);
        }
        if (osec == nullptr) {
          zorv_set_error(zorv_error_bad_value);
          return false;
        }
        if (!zorv_is_abs_section(osec)) {
          out_index = osec->target_index;
          if (out_index == 0) {
            // No section symbol was written for it: use a nearby one.
            irela->r_addend += int64_t(osec->vma);
            osec = zorv_nearby_section(output, osec, osec->vma);
            irela->r_addend -= int64_t(osec->vma);
            out_index = osec->target_index;
          }
        }
      }
      if (rela_normal && sec != nullptr) irela->r_addend += int64_t(sec->output_offset);
    } else {
      out_index = flinfo->index_map[symndx];
      if (out_index == -1) {
        // A relocation names a local that was not written: write it now.
        if (info->strip == 3) {
          zorv_set_error(zorv_error_invalid_operation);
          return false;
        }
        if (!stage_named_local(flinfo, input, symndx, 0, true, &out_index)) return false;
      }
    }
    irela->r_info = (uint64_t(out_index) << split.shift) | (irela->r_info & split.type_mask);
  }
  return true;
}

// Writes the section in address-size pieces, last piece first (.ctors
// becoming part of .init_array runs in the opposite order).
bool write_reverse_copy(zorv *output, asection *o, const zorv_byte *contents,
                        zorv_size_type address_size, file_ptr offset) {
  zorv_size_type size = o->size;
  for (zorv_size_type done = 0; done < size; done += address_size) {
    const zorv_byte *piece = contents + (size - done - address_size);
    if (!zorv_set_section_contents(output, o->output_section, piece, offset + file_ptr(done),
                                   address_size))
      return false;
  }
  return true;
}

// Writes one section's (relocated) contents, or hands them to the writer of
// its kind.
bool write_section_contents(elf_final_link_info *flinfo, zorv *input, asection *o,
                            zorv_byte *contents) {
  zorv *output = flinfo->output;
  zorv_link_info *info = flinfo->info;
  const elf_backend_data *bed = get_elf_backend_data(output);
  if (bed->write_section != nullptr && bed->write_section(output, info, o, contents)) return true;

  switch (o->sec_info_type) {
  case SEC_INFO_TYPE_STABS:
    return _zorv_write_section_stabs(output, info, o, &elf_section_data_of(o)->sec_info, contents);
  case SEC_INFO_TYPE_MERGE:
    return _zorv_write_merged_section(output, o, elf_section_data_of(o)->sec_info);
  case SEC_INFO_TYPE_EH_FRAME:
    return _zorv_elf_write_eh_frame(input, info, o, contents);
  case SEC_INFO_TYPE_EH_FRAME_ENTRY:
    return _zorv_elf_write_eh_frame_entry(output, info, o, contents);
  case SEC_INFO_TYPE_SFRAME:
    return _zorv_elf_sframe_merge_input(output, info, o, contents);
  default:
    break;
  }
  if ((o->flags & SEC_EXCLUDE) != 0) return true;

  file_ptr offset = file_ptr(o->output_offset * zorv_octets_per_byte(output, o));
  zorv_size_type address_size = bed->s->arch_size / 8;
  if ((o->flags & SEC_ELF_REVERSE_COPY) != 0 && o->size > address_size) {
    bool fits = o->size % address_size == 0;
    if (fits && o->reloc_count != 0)
      fits =
          o->size * bed->s->int_rels_per_ext_rel == zorv_size_type(o->reloc_count) * address_size;
    if (!fits) {
      _zorv_error_handler(elf_msg::section_size_not_address_multiple, input, o);
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    return write_reverse_copy(output, o, contents, address_size, offset);
  }
  return zorv_set_section_contents(output, o->output_section, contents, offset, o->size);
}

// What the discarded-section check knows of one symbol of the input, for
// the input's relocations that follow. A quiet symbol names no discarded
// section, is no complex relocation symbol and has a name that is looked up
// only for a message: the check has nothing to do for it. The check changes
// a symbol only by redirecting it from a discarded section to the kept copy
// (or by giving a complex symbol its value), so nothing makes a quiet symbol
// need the check again within the input.
enum : uint8_t { symbol_unseen = 0, symbol_quiet = 1, symbol_checked = 2 };

// Every symbol of the input unseen, in the final link's per-symbol record.
bool reset_reloc_symbol_state(elf_final_link_info *flinfo, size_t count) {
  if (count > flinfo->reloc_symbol_state_size) {
    free(flinfo->reloc_symbol_state);
    flinfo->reloc_symbol_state_size = 0;
    flinfo->reloc_symbol_state = static_cast<uint8_t *>(zorv_malloc(count));
    if (flinfo->reloc_symbol_state == nullptr) return false;
    flinfo->reloc_symbol_state_size = count;
  }
  if (count != 0) memset(flinfo->reloc_symbol_state, symbol_unseen, count);
  return true;
}

// Marks quiet, before any relocation is looked at, the locals the check
// would find quiet at their first relocation: their names are at hand,
// their section is kept and they are no complex relocation symbols. The
// check changes one symbol at a time (a local's section redirected to the
// kept copy, a complex symbol's value), never another symbol's section or
// type, so each of these would be found quiet whenever the check came to
// it; the check then walks on past their relocations.
// This is for an input whose local names are at hand, with `count` locals
// `syms` in `sections`; any thread may do it into its own `state`.
void mark_quiet_locals(uint8_t *state, asection *const *sections, const Elf_Internal_Sym *syms,
                       size_t count, bool relocatable) {
  for (size_t i = 0; i < count; ++i) {
    // A local without a section is taken for a global.
    const asection *sec = sections[i];
    if (sec == nullptr || section_discarded(sec)) continue;
    unsigned type = ELF_ST_TYPE(syms[i].st_info);
    if (!relocatable && (type == STT_RELC || type == STT_SRELC)) continue;
    state[i] = symbol_quiet;
  }
}

// The discarded-section check of one section's relocations (and the
// evaluation of complex relocation symbols on the way).
// `unquiet`, when not null, lists (ascending) every relocation whose symbol
// is not 0 and not marked quiet before any relocation is looked at: the
// others are walked past anyway.
bool check_relocs_against_discarded(elf_final_link_info *flinfo, zorv *input, asection *o,
                                    Elf_Internal_Rela *relocs, int action,
                                    const local_symbol_range &range,
                                    const std::vector<uint32_t> *unquiet) {
  zorv_link_info *info = flinfo->info;
  const elf_backend_data *bed = get_elf_backend_data(flinfo->output);
  reloc_info_split split = info_split(bed);
  Elf_Internal_Shdr *symtab_hdr = &elf_tdata(input)->symtab_hdr;
  size_t total = size_t(o->reloc_count) * bed->s->int_rels_per_ext_rel;
  uint8_t *state = flinfo->reloc_symbol_state;
  ZORV_ASSERT(flinfo->reloc_symbol_state_size >= range.total);

  // One relocation; false when the check fails.
  auto check = [&](size_t i) __attribute__((always_inline)) -> bool {
    Elf_Internal_Rela *rel = &relocs[i];
    uint64_t symndx = rel->r_info >> split.shift;
    if (symndx == 0) return true;
    if (symndx >= range.total) {
      zorv_set_error(zorv_error_bad_value);
      return false;
    }
    if (state[symndx] == symbol_quiet) return true;

    asection **ps = nullptr;
    const char *sym_name = nullptr;
    const Elf_Internal_Sym *local_sym = nullptr;
    unsigned int sym_type;
    bool may_be_quiet = true;
    elf_link_hash_entry *h = nullptr;
    if (is_global_symbol(flinfo, range, symndx)) {
      h = global_entry(input, range, symndx);
      if (h == nullptr) {
        _zorv_error_handler(elf_msg::reloc_nonexistent_global, input, (unsigned long)rel->r_info,
                            o);
        zorv_set_error(zorv_error_bad_value);
        return false;
      }
      // A definition that only a compiler plugin's stand-in object gave is
      // no definition for a real object's relocation.
      bool defined =
          h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak;
      if ((h->root.ref_by_regular || h->root.ref_by_dynamic) && defined) {
        asection *def = h->root.u.def.section;
        if ((def->flags & SEC_LINKER_CREATED) == 0 && def->owner != nullptr &&
            (def->owner->flags & FILE_PLUGIN) != 0) {
          h->root.type = zorv_link_hash_undefined;
          h->root.u.undef.owner = def->owner;
          defined = false;
        }
      }
      if (defined) ps = &h->root.u.def.section;
      sym_name = h->root.root.string;
      sym_type = h->type;
    } else {
      Elf_Internal_Sym *isym = &flinfo->int_syms[symndx];
      ps = &flinfo->section_map[symndx];
      if (range.names_at_hand)
        local_sym = isym;
      else
        sym_name = zorv_elf_symbol_name(input, symtab_hdr, isym, *ps);
      // A name looked up here may have said something, which the
      // symbol's next relocation says again.
      may_be_quiet = range.names_at_hand;
      sym_type = ELF_ST_TYPE(isym->st_info);
    }
    auto name = [&] {
      if (local_sym != nullptr) sym_name = zorv_elf_symbol_name(input, symtab_hdr, local_sym, *ps);
      local_sym = nullptr;
      return sym_name;
    };

    if ((sym_type == STT_RELC || sym_type == STT_SRELC) && !zorv_link_relocatable(info)) {
      zorv_vma dot = rel->r_offset + o->output_offset + o->output_section->vma;
      zorv_vma value = 0;
      const char *expr = name();
      if (!elf_link_eval_complex_symbol(&value, &expr, input, flinfo, dot, flinfo->int_syms,
                                        range.count, sym_type == STT_SRELC))
        return false;
      if (symndx < range.count && ELF_ST_BIND(flinfo->int_syms[symndx].st_info) == STB_LOCAL) {
        flinfo->int_syms[symndx].st_value = value;
        flinfo->int_syms[symndx].st_shndx = SHN_ABS;
      } else {
        ZORV_ASSERT(symndx >= range.first_global);
        elf_link_hash_entry *g = global_entry(input, range, symndx);
        if (g == nullptr) {
          zorv_set_error(zorv_error_bad_value);
          return false;
        }
        g->root.type = zorv_link_hash_defined;
        g->root.u.def.section = zorv_abs_section_ptr;
        g->root.u.def.value = value;
      }
      return true;
    }

    if (ps == nullptr || *ps == nullptr || !section_discarded(*ps)) {
      if (may_be_quiet) state[symndx] = symbol_quiet;
      return true;
    }
    state[symndx] = symbol_checked;
    if (action == -1) return true;
    if ((action & ACTION_COMPLAIN) != 0)
      info->callbacks->error_printf(elf_msg::reference_to_discarded, name(), o, input, *ps,
                                    (*ps)->owner);
    if ((action & ACTION_PRETEND) != 0) {
      asection *kept = _zorv_elf_check_kept_section(*ps, info);
      if (kept != nullptr) *ps = kept;
    }
    return true;
  };
  if (unquiet != nullptr) {
    for (uint32_t i : *unquiet)
      if (!check(i)) return false;
  } else {
    for (size_t i = 0; i < total; i++)
      if (!check(i)) return false;
  }
  return true;
}

// An input section's bytes copied to the output from the input's map are
// not read there again: its pages are given back.
void release_input_copy(zorv *input, asection *o) {
  if (o->compress_status != COMPRESS_SECTION_NONE || o->filepos < 0) return;
  if (const zorv_byte *bytes = _zorv_mapped_bytes(input, ufile_ptr(o->filepos), size_t(o->size)))
    _zorv_release_read_pages(bytes, size_t(o->size));
}

// Where a section that is written whole at its output offset lies in the
// mapped output; null for any other section, or when that part of the
// output is not mapped.
zorv_byte *in_place_window(elf_final_link_info *flinfo, asection *o) {
  zorv *output = flinfo->output;
  const elf_backend_data *bed = get_elf_backend_data(output);
  if (bed->write_section != nullptr || o->sec_info_type != SEC_INFO_TYPE_NONE ||
      (o->flags & SEC_EXCLUDE) != 0 || o->size == 0 ||
      ((o->flags & SEC_ELF_REVERSE_COPY) != 0 && o->size > bed->s->arch_size / 8))
    return nullptr;
  asection *os = o->output_section;
  if (os == nullptr || os->filepos < 0 || elf_section_data_of(os) == nullptr ||
      elf_section_data_of(os)->this_hdr.sh_offset == elf_deferred_offset)
    return nullptr;
  uint64_t offset;
  if (__builtin_mul_overflow(o->output_offset, zorv_octets_per_byte(output, o), &offset) ||
      __builtin_add_overflow(offset, uint64_t(os->filepos), &offset))
    return nullptr;
  return _zorv_cache_output_bytes(output, offset, o->size);
}

// ---------------------------------------------------------------------------
// Sections relocated on other threads
//
// A section the program never loads, with relocations, written whole where
// the output is mapped, and whose input bytes are mapped too, has nothing
// ordered left once the discarded-section check has looked at its
// relocations: its relocation reads the symbols (fixed by now) and writes
// only its own bytes and its own records. So has a loaded one whose
// relocations the back end finds unordered (no dynamic relocation, no GOT
// slot to fill), its bytes mapped or kept by relaxation. Such a section is
// queued (its records kept by the queue, its input's local symbols kept, as
// the final link's buffers go on to the next input) and relocated by the
// pool when the queue runs (elflink-deferred.h); one that would report
// anything is done again by the link's thread in its place in the sequence,
// from its input's bytes and records read afresh (or kept, untouched).

// A pair of buffers for the local symbols of an input, and their sections,
// of `capacity` symbols.
struct symbol_buffers {
  Elf_Internal_Sym *syms = nullptr;
  asection **sections = nullptr;
  size_t capacity = 0;
};

// The bytes of a pair for one symbol.
constexpr size_t symbol_buffer_bytes = sizeof(Elf_Internal_Sym) + sizeof(asection *);

void free_symbol_buffers(symbol_buffers *b) {
  free(b->syms);
  free(b->sections);
  *b = symbol_buffers{};
}

// The local symbols of one input as its queued sections see them.
struct deferred_input {
  zorv *input = nullptr;
  size_t count = 0; // local symbols
  // Where they are: the final link's own buffers, taken over when the
  // input is done (`own`, given back to the deferral once the queue has
  // run), or a copy made while the input was still being linked.
  Elf_Internal_Sym *syms = nullptr;
  asection **sections = nullptr;
  symbol_buffers own{};
  std::vector<Elf_Internal_Sym> syms_copy;
  std::vector<asection *> sections_copy;
  bool copied = false;
  // The input's relocation window once the input is done, when queued
  // sections take records from it: given back after them.
  elf_reloc_window window{};
  // The stretch of the input's map its queued sections are copied from,
  // given back after them too: at once, by the link's thread, as giving
  // pages back while the workers run interrupts every one of them.
  const zorv_byte *copied_low = nullptr;
  const zorv_byte *copied_high = nullptr;
  // The sections without relocations copied from the map, each given back
  // alone: the stretch around them may hold what the link reads again.
  std::vector<std::pair<const zorv_byte *, size_t>> copied_alone;
  ~deferred_input() {
    free_symbol_buffers(&own);
    _zorv_elf_link_unmap_reloc_window(&window);
    if (copied_low != nullptr)
      _zorv_release_read_pages(copied_low, size_t(copied_high - copied_low));
    for (const auto &[bytes, size] : copied_alone)
      _zorv_release_read_pages(bytes, size);
  }
};

// One queued section: its bytes go from the input's map to the output's.
struct deferred_section {
  elf_final_link_info *flinfo = nullptr;
  deferred_input *in = nullptr;
  asection *o = nullptr;
  zorv_byte *dest = nullptr;
  const zorv_byte *src = nullptr;
  Elf_Internal_Rela *relocs = nullptr;
  // Where the records are kept: a copy, a heap block or a map of their own
  // (or the input's window).
  std::vector<Elf_Internal_Rela> copy;
  Elf_Internal_Rela *heap = nullptr;
  elf_mapped_relocs mapped{};
  bool kept = false; // `relocs` are the records the link keeps for the section
  ~deferred_section() {
    free(heap);
    _zorv_elf_link_unmap_relocs(&mapped);
  }
};

// What the pool found in the relocation records of one section of a
// prepared input, read where the input's window holds them (before anything
// could change them there).
struct prescanned_section {
  asection *section = nullptr;
  const Elf_Internal_Shdr *hdr = nullptr; // the records' header
  // Every symbol number names a symbol, as the read of the records checks.
  bool symbols_checked = false;
  // The relocations the discarded-section check has to look at (see
  // check_relocs_against_discarded), when listed.
  bool listed = false;
  std::vector<uint32_t> unquiet;
};

// One input's local symbols read and sorted out ahead of its turn by the
// pool (see prepare_batch).
struct prepared_input {
  zorv *input = nullptr;
  // Its local symbols counted, and buffers for them had (when there are
  // any); else it is linked the ordinary way.
  bool sized = false;
  bool ready = false;
  size_t count = 0;                      // local symbols
  symbol_buffers buffers{};              // its symbols, and their sections
  std::vector<uint32_t> may_be_written;  // the locals whose fate is may_be_written
  bool names_at_hand = false;
  // With names at hand, the discarded-section check's first state of each
  // local (mark_quiet_locals).
  std::vector<uint8_t> quiet;
  // The input's relocation window, mapped ahead for the link to take, and
  // its sections whose records lie there, in section order.
  elf_reloc_window window{};
  std::vector<prescanned_section> scanned;
};

} // namespace

struct elf_link_deferral {
  elf_final_link_info *flinfo = nullptr;
  elf_deferred_queue queue;
  std::vector<std::unique_ptr<deferred_input>> inputs; // of the queued sections
  deferred_input *current = nullptr;                   // the input being linked, once it queued
  size_t queued_relocs = 0;
  bool running = false;
  // The symbols the final link's own buffers hold while the deferral runs:
  // they change hands with those of queued and prepared inputs, and each
  // input needs room for its own only.
  size_t link_capacity = 0;
  // Buffers given back by queued and prepared inputs, for the next ones to
  // take, and their bytes together.
  std::vector<symbol_buffers> spare;
  size_t spare_bytes = 0;
  // Local symbols prepared ahead: the inputs in the order the link takes
  // them, the first of them not prepared yet, and the batch prepared last.
  std::vector<zorv *> order;
  size_t next_to_prepare = 0;
  std::vector<prepared_input> prepared;
  // The link's information as the workers see it: messages trapped.
  zorv_link_info worker_info{};
  const zorv_link_callbacks *callbacks = nullptr; // the link's own
  zorv_link_callbacks fenced_callbacks{};         // the link's, behind the fence
};

namespace {

// Most records queued, and most inputs, before the queue is run.
constexpr size_t deferral_reloc_limit = size_t(1) << 19;
constexpr unsigned deferral_inputs_per_thread = 1;

// The deferral whose fence stands before the link's callbacks.
elf_link_deferral *fenced;

// The workers' callbacks: anything they would say is only counted.
void trap_message() {
  _zorv_note_trapped_message();
}
void trap_printf(const char *, ...) {
  trap_message();
}
const zorv_link_callbacks trap_callbacks = {
    .add_archive_element = [](zorv_link_info *, zorv *, const char *, zorv **) {
      trap_message();
      return false;
    },
    .multiple_definition = [](zorv_link_info *, zorv_link_hash_entry *, zorv *, asection *,
                              zorv_vma) { trap_message(); },
    .multiple_common = [](zorv_link_info *, zorv_link_hash_entry *, zorv *, zorv_link_hash_type,
                          zorv_vma) { trap_message(); },
    .add_to_set = [](zorv_link_info *, zorv_link_hash_entry *, zorv_reloc_code_real_type, zorv *,
                     asection *, zorv_vma) { trap_message(); },
    .constructor_callback = [](zorv_link_info *, bool, const char *, zorv *, asection *,
                               zorv_vma) { trap_message(); },
    .warning_callback = [](zorv_link_info *, const char *, const char *, zorv *, asection *,
                           zorv_vma) { trap_message(); },
    .undefined_symbol = [](zorv_link_info *, const char *, zorv *, asection *, zorv_vma,
                           bool) { trap_message(); },
    .reloc_overflow = [](zorv_link_info *, zorv_link_hash_entry *, const char *, const char *,
                         zorv_vma, zorv *, asection *, zorv_vma) { trap_message(); },
    .reloc_dangerous = [](zorv_link_info *, const char *, zorv *, asection *,
                          zorv_vma) { trap_message(); },
    .unattached_reloc = [](zorv_link_info *, const char *, zorv *, asection *,
                           zorv_vma) { trap_message(); },
    .notice = [](zorv_link_info *, zorv_link_hash_entry *, zorv_link_hash_entry *, zorv *,
                 asection *, zorv_vma, flagword) {
      trap_message();
      return false;
    },
    .error_printf = trap_printf,
    .info_printf = trap_printf,
    .map_printf = trap_printf,
    .override_segment_assignment = [](zorv_link_info *, zorv *, asection *, asection *,
                                      bool new_segment) {
      trap_message();
      return new_segment;
    },
    .examine_strtab = [](elf_strtab_builder *) { trap_message(); },
    .ctf_new_symbol = [](uint32_t, Elf_Internal_Sym *) { trap_message(); },
    .ctf_new_dynsym = [](uint32_t, Elf_Internal_Sym *) { trap_message(); },
    .emit_ctf = []() { trap_message(); },
    .error_vprintf = [](const char *, va_list) { trap_message(); },
    .info_vprintf = [](const char *, va_list) { trap_message(); },
    .map_vprintf = [](const char *, va_list) { trap_message(); },
};

// The link's callbacks that report, behind the fence: what was queued
// before a message is relocated (and reported) first.
bool pass_fence() {
  return _zorv_run_message_fence();
}
const zorv_link_callbacks &own() {
  return *fenced->callbacks;
}
void fenced_printf(void (*print)(const char *, va_list), const char *format, va_list ap) {
  if (pass_fence()) print(format, ap);
}
void fenced_error_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  fenced_printf(own().error_vprintf, format, ap);
  va_end(ap);
}
void fenced_info_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  fenced_printf(own().info_vprintf, format, ap);
  va_end(ap);
}
void fenced_map_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  fenced_printf(own().map_vprintf, format, ap);
  va_end(ap);
}

void fence_callbacks(elf_link_deferral *d) {
  zorv_link_callbacks &f = d->fenced_callbacks;
  f = *d->callbacks;
  f.multiple_definition = [](zorv_link_info *info, zorv_link_hash_entry *entry, zorv *file,
                             asection *section, zorv_vma value) {
    if (pass_fence()) own().multiple_definition(info, entry, file, section, value);
  };
  f.warning_callback = [](zorv_link_info *info, const char *warning, const char *symbol,
                          zorv *file, asection *section, zorv_vma address) {
    if (pass_fence()) own().warning_callback(info, warning, symbol, file, section, address);
  };
  f.undefined_symbol = [](zorv_link_info *info, const char *name, zorv *file, asection *section,
                          zorv_vma address, bool is_error) {
    if (pass_fence()) own().undefined_symbol(info, name, file, section, address, is_error);
  };
  f.reloc_overflow = [](zorv_link_info *info, zorv_link_hash_entry *entry, const char *name,
                        const char *reloc_name, zorv_vma addend, zorv *file, asection *section,
                        zorv_vma address) {
    if (pass_fence())
      own().reloc_overflow(info, entry, name, reloc_name, addend, file, section, address);
  };
  f.reloc_dangerous = [](zorv_link_info *info, const char *message, zorv *file, asection *section,
                         zorv_vma address) {
    if (pass_fence()) own().reloc_dangerous(info, message, file, section, address);
  };
  f.unattached_reloc = [](zorv_link_info *info, const char *name, zorv *file, asection *section,
                          zorv_vma address) {
    if (pass_fence()) own().unattached_reloc(info, name, file, section, address);
  };
  f.error_printf = fenced_error_printf;
  f.info_printf = fenced_info_printf;
  f.map_printf = fenced_map_printf;
  f.error_vprintf = [](const char *format, va_list ap) {
    fenced_printf(own().error_vprintf, format, ap);
  };
  f.info_vprintf = [](const char *format, va_list ap) {
    fenced_printf(own().info_vprintf, format, ap);
  };
  f.map_vprintf = [](const char *format, va_list ap) {
    fenced_printf(own().map_vprintf, format, ap);
  };
}

// The maps of the input's merged sections made, as the first translation of
// an offset in each would make them, so that other threads may translate;
// with `note_kept`, an excluded merged section's kept copy is noted too.
void make_merged_maps(zorv *output, zorv *input, bool note_kept) {
  for (asection *sec = input->sections; sec != nullptr; sec = sec->next) {
    if (sec->sec_info_type != SEC_INFO_TYPE_MERGE || (sec->flags & SEC_MERGE) == 0 ||
        sec->rawsize == 0 || elf_section_data_of(sec) == nullptr)
      continue;
    asection *merged = sec;
    _zorv_merged_section_offset(output, &merged, elf_section_data_of(sec)->sec_info, 0);
    if (note_kept && (sec->flags & SEC_EXCLUDE) != 0 && merged != sec) sec->kept_section = merged;
  }
}

// New buffers are made for a multiple of this many symbols, so that those
// given back fit inputs of about the same size.
constexpr size_t symbol_buffer_granule = 1024;
// Most bytes the spare buffers hold: a few batches of ordinary inputs, but
// not the buffers of one much larger input once it is done.
constexpr size_t spare_byte_limit = size_t(20) << 20;

// A pair of buffers for at least `count` symbols (count > 0): the smallest
// spare pair that fits, or a new one; false when there is none to be had.
bool take_symbol_buffers(elf_link_deferral *d, size_t count, symbol_buffers *fresh) {
  if (count > SIZE_MAX / sizeof(Elf_Internal_Sym)) return false;
  // Rounded up no further than the link's own buffers, which were allocated.
  size_t capacity = count + (symbol_buffer_granule - 1 - (count - 1) % symbol_buffer_granule);
  capacity = std::max(count, std::min<size_t>(capacity, size_t(d->flinfo->symbol_capacity)));
  // The last given back first: one of the size a new pair would have is
  // the best there is.
  size_t best = d->spare.size();
  for (size_t i = d->spare.size(); i-- > 0;) {
    size_t room = d->spare[i].capacity;
    if (room < count || (best != d->spare.size() && room >= d->spare[best].capacity)) continue;
    best = i;
    if (room <= capacity) break;
  }
  if (best != d->spare.size()) {
    *fresh = d->spare[best];
    d->spare[best] = d->spare.back();
    d->spare.pop_back();
    d->spare_bytes -= fresh->capacity * symbol_buffer_bytes;
    return true;
  }
  fresh->syms = static_cast<Elf_Internal_Sym *>(malloc(capacity * sizeof(Elf_Internal_Sym)));
  fresh->sections = static_cast<asection **>(malloc(capacity * sizeof(asection *)));
  fresh->capacity = capacity;
  if (fresh->syms != nullptr && fresh->sections != nullptr) return true;
  free_symbol_buffers(fresh);
  return false;
}

// Buffers no longer used, kept for the next taker while the spares are
// small.
void give_back_symbol_buffers(elf_link_deferral *d, symbol_buffers *b) {
  if (b->syms == nullptr) return;
  size_t bytes = b->capacity * symbol_buffer_bytes;
  if (bytes <= spare_byte_limit - d->spare_bytes) {
    d->spare.push_back(*b);
    d->spare_bytes += bytes;
  } else {
    free_symbol_buffers(b);
  }
  *b = symbol_buffers{};
}

// The link's buffers exchanged for `b`.
void swap_link_buffers(elf_link_deferral *d, symbol_buffers *b) {
  elf_final_link_info *flinfo = d->flinfo;
  std::swap(flinfo->int_syms, b->syms);
  std::swap(flinfo->section_map, b->sections);
  std::swap(d->link_capacity, b->capacity);
}

// The link's buffers made room for `count` symbols; false when memory runs
// out.
bool fit_link_buffers(elf_link_deferral *d, size_t count) {
  if (count <= d->link_capacity) return true;
  symbol_buffers fresh;
  if (!take_symbol_buffers(d, count, &fresh)) {
    zorv_set_error(zorv_error_no_memory);
    return false;
  }
  swap_link_buffers(d, &fresh);
  give_back_symbol_buffers(d, &fresh);
  return true;
}

// The link's buffers, which hold the input's symbols, go with it; the link
// takes new ones as the next input needs them.
bool hand_over_symbols(elf_link_deferral *d, deferred_input *in) {
  elf_final_link_info *flinfo = d->flinfo;
  if (flinfo->int_syms == nullptr || flinfo->section_map == nullptr) return false;
  in->syms = flinfo->int_syms;
  in->sections = flinfo->section_map;
  swap_link_buffers(d, &in->own);
  return true;
}

// The current input's local symbols kept for its queued sections: once the
// input is done (`input_done`) the link's buffers themselves, else a copy;
// its merged sections' maps made and their kept copies noted first, which
// the relocation of a section symbol's reference would otherwise do on the
// way.
void copy_current_input(elf_link_deferral *d, bool input_done) {
  deferred_input *in = d->current;
  d->current = nullptr;
  if (in == nullptr || in->copied) return;
  elf_final_link_info *flinfo = d->flinfo;
  if (!input_done || !hand_over_symbols(d, in)) {
    in->syms_copy.assign(flinfo->int_syms, flinfo->int_syms + in->count);
    in->sections_copy.assign(flinfo->section_map, flinfo->section_map + in->count);
    in->syms = in->syms_copy.data();
    in->sections = in->sections_copy.data();
  }
  in->copied = true;
  make_merged_maps(flinfo->output, in->input, true);
}

// Runs the queue: false once a queued section has failed.
bool run_deferred(elf_link_deferral *d) {
  copy_current_input(d, false);
  d->running = true;
  bool ok = elf_deferred_flush(&d->queue);
  d->running = false;
  for (const std::unique_ptr<deferred_input> &in : d->inputs)
    give_back_symbol_buffers(d, &in->own);
  d->inputs.clear();
  d->queued_relocs = 0;
  return ok;
}

// The sections of the input whose relocation records are used where they
// are mapped lie in one stretch of the file, most often next to each other:
// that stretch is mapped once for all of them, rather than each on its own.
// Records are changed where they are used, so headers that share bytes
// (only a broken file has them) each get a map of their own instead.
// `sections`, when not null, gets those sections and their headers.
bool map_input_reloc_window(zorv *input, elf_reloc_window *window,
                            std::vector<prescanned_section> *sections = nullptr) {
  *window = elf_reloc_window{};
  std::vector<std::pair<ufile_ptr, ufile_ptr>> extents;
  for (asection *o = input->sections; o != nullptr; o = o->next) {
    if (!o->linker_mark || (o->flags & SEC_RELOC) == 0 || (o->flags & SEC_HAS_CONTENTS) == 0 ||
        (o->flags & SEC_LINKER_CREATED) != 0)
      continue;
    const Elf_Internal_Shdr *hdr = _zorv_elf_link_relocs_for_map(input, o);
    if (hdr == nullptr) continue;
    extents.emplace_back(ufile_ptr(hdr->sh_offset), ufile_ptr(hdr->sh_offset) + hdr->sh_size);
    if (sections != nullptr) {
      sections->emplace_back();
      sections->back().section = o;
      sections->back().hdr = hdr;
    }
  }
  if (extents.empty()) return false;
  std::sort(extents.begin(), extents.end());
  ufile_ptr high = extents[0].second;
  for (size_t i = 1; i < extents.size(); ++i) {
    if (extents[i].first < high) return false;
    high = extents[i].second;
  }
  ufile_ptr low = extents[0].first;
  if (high - low > SIZE_MAX) return false;
  return _zorv_elf_link_map_reloc_window(input, low, size_t(high - low), window);
}

// ---------------------------------------------------------------------------
// Local symbols prepared ahead
//
// Before an input's turn comes, the pool reads its local symbols (from the
// symbols the link keeps, or where the file is mapped) into a pair of
// buffers of the input's size and works out each one's section and fate; in
// its turn the link's thread takes those buffers for its own and stages only
// the symbols that may be written. An input whose symbols cannot be read
// that way, or one of whose symbols would have something said, is linked
// the ordinary way.

// Most inputs, and most of their local symbols, prepared at once.
constexpr unsigned prepared_inputs_per_thread = 1;
constexpr size_t prepared_symbol_limit = size_t(1) << 20;

// Any thread: the records of one section of a prepared input, where its
// window holds them, looked through as the read's check of their symbol
// numbers and the discarded-section check would look through them.
void prescan_section(prepared_input *p, prescanned_section *scan) {
  zorv *input = p->input;
  const elf_reloc_window &window = p->window;
  // Records the window holds (as _zorv_elf_link_map_relocs takes them): one
  // RELA header of 64-bit records in the host's order.
  uint64_t offset = uint64_t(scan->hdr->sh_offset);
  size_t count = scan->section->reloc_count;
  if (offset < window.offset || offset - window.offset > window.size ||
      scan->hdr->sh_size > window.size - (offset - window.offset) ||
      count > scan->hdr->sh_size / sizeof(Elf_Internal_Rela) || count > UINT32_MAX)
    return;
  const zorv_byte *bytes = window.bytes + (offset - window.offset);
  if (reinterpret_cast<uintptr_t>(bytes) % alignof(Elf_Internal_Rela) != 0) return;
  const auto *rels = reinterpret_cast<const Elf_Internal_Rela *>(bytes);

  scan->symbols_checked = _zorv_elf_reloc_symbols_in_range(input, rels, count);
  if (p->quiet.empty()) return;
  const uint8_t *quiet = p->quiet.data();
  size_t quiet_count = p->quiet.size();
  const unsigned shift = _zorv_elf_reloc_symbol_shift(input);
  for (size_t i = 0; i < count; ++i) {
    uint64_t symndx = rels[i].r_info >> shift;
    if (symndx == 0 || (symndx < quiet_count && quiet[symndx] == symbol_quiet)) continue;
    scan->unquiet.push_back(uint32_t(i));
  }
  scan->listed = true;
}

// Any thread: prepares one input of the batch.
void prepare_input(elf_link_deferral *d, prepared_input *p) {
  elf_final_link_info *flinfo = d->flinfo;
  zorv *input = p->input;
  if (!p->sized) return;
  size_t count = p->count;
  Elf_Internal_Sym *syms = p->buffers.syms;
  asection **sections = p->buffers.sections;
  if (count != 0) {
    const Elf_Internal_Shdr *symtab_hdr = &elf_tdata(input)->symtab_hdr;
    if (symtab_hdr->contents != nullptr)
      memcpy(syms, symtab_hdr->contents, count * sizeof(Elf_Internal_Sym));
    else if (!_zorv_elf_read_syms_ahead(input, symtab_hdr, count, 0, syms))
      return;
  }
  for (size_t i = 0; i < count; ++i) {
    local_fate fate =
        classify_local(flinfo->output, flinfo->info, input, &syms[i], &sections[i], true);
    if (fate == local_fate::not_ahead) return;
    if (fate == local_fate::may_be_written) p->may_be_written.push_back(uint32_t(i));
  }
  p->names_at_hand = local_names_at_hand(input, syms, count);
  if (p->names_at_hand && count != 0) {
    p->quiet.assign(count, symbol_unseen);
    mark_quiet_locals(p->quiet.data(), sections, syms, count,
                      zorv_link_relocatable(flinfo->info));
  }
  for (prescanned_section &scan : p->scanned)
    prescan_section(p, &scan);
  p->ready = true;
}

// The next inputs in the link's order prepared on the pool, in place of the
// batch before.
void prepare_batch(elf_link_deferral *d) {
  for (prepared_input &p : d->prepared) {
    give_back_symbol_buffers(d, &p.buffers);
    _zorv_elf_link_unmap_reloc_window(&p.window);
  }
  d->prepared.clear();
  size_t limit = prepared_inputs_per_thread * size_t(util_thread_count());
  size_t symbols = 0;
  while (d->next_to_prepare < d->order.size() && d->prepared.size() < limit &&
         symbols < prepared_symbol_limit) {
    prepared_input p;
    p.input = d->order[d->next_to_prepare++];
    // Buffers of the input's own size (a count refused is reported when
    // the input is linked the ordinary way).
    local_symbol_range range{};
    zorv_error_type saved = zorv_get_error();
    bool counted = input_symbol_range(p.input, &range);
    zorv_set_error(saved);
    if (counted && range.count <= d->flinfo->symbol_capacity && range.count <= UINT32_MAX) {
      p.count = range.count;
      p.sized = p.count == 0 || take_symbol_buffers(d, p.count, &p.buffers);
    }
    symbols += p.count;
    // Translations into merged sections read their maps only.
    make_merged_maps(d->flinfo->output, p.input, false);
    if (!map_input_reloc_window(p.input, &p.window, &p.scanned)) p.scanned.clear();
    d->prepared.push_back(std::move(p));
  }
  util_parallel_for(d->prepared.size(), [d](size_t i) { prepare_input(d, &d->prepared[i]); });
  // The kept copies' symbol buffers their relocations may ask for, made as
  // the link comes to them rather than all at once.
  std::vector<zorv *> inputs(d->prepared.size());
  for (size_t i = 0; i < inputs.size(); ++i)
    inputs[i] = d->prepared[i].input;
  _zorv_elf_make_symbol_buffers_ahead(d->flinfo->info, inputs);
}

// The input's prepared symbols, or null when it is to be linked the
// ordinary way; prepares the next batch at the input it starts with.
prepared_input *prepared_for(elf_link_deferral *d, zorv *input) {
  for (int round = 0; round < 2; ++round) {
    for (prepared_input &p : d->prepared)
      if (p.input == input) return p.ready ? &p : nullptr;
    if (round != 0 || d->next_to_prepare >= d->order.size() ||
        d->order[d->next_to_prepare] != input)
      return nullptr;
    prepare_batch(d);
  }
  return nullptr;
}

bool deferral_fence(void *arg) {
  auto *d = static_cast<elf_link_deferral *>(arg);
  if (d->queue.stopped) return false;
  return d->running || run_deferred(d);
}

// Where a section to be queued goes in the output (and *src where its bytes
// are in the input), or null for a section relocated in turn.
// A section the program loads may be queued too, once the back end has
// found its relocations unordered (relocs_unordered); its contents may be
// those relaxation keeps (*src_mapped false), and its records too.
zorv_byte *deferral_target(elf_final_link_info *flinfo, zorv *input, asection *o,
                           const local_symbol_range &range, const zorv_byte **src,
                           bool *src_mapped) {
  if (flinfo->deferral == nullptr || !range.names_at_hand ||
      (o->flags & (SEC_RELOC | SEC_IN_MEMORY)) != SEC_RELOC || o->reloc_count == 0)
    return nullptr;
  const elf_backend_data *bed = get_elf_backend_data(flinfo->output);
  bool loaded = (o->flags & SEC_ALLOC) != 0;
  if (loaded && bed->relocs_unordered == nullptr) return nullptr;
  const elf_section_data *esdi = elf_section_data_of(o);
  if (esdi->this_hdr.contents != nullptr) {
    if (!loaded || (bed->caches_rawsize && o->rawsize != 0 && o->rawsize < o->size))
      return nullptr;
    zorv_byte *dest = in_place_window(flinfo, o);
    *src = esdi->this_hdr.contents;
    *src_mapped = false;
    return dest;
  }
  if ((esdi->relocs != nullptr && !loaded) || o->compress_status != COMPRESS_SECTION_NONE ||
      (o->rawsize != 0 && o->rawsize != o->size) || o->filepos < 0)
    return nullptr;
  zorv_byte *dest = in_place_window(flinfo, o);
  if (dest == nullptr) return nullptr;
  *src = _zorv_mapped_bytes(input, ufile_ptr(o->filepos), size_t(o->size));
  *src_mapped = true;
  return *src != nullptr ? dest : nullptr;
}

// The redo of a queued section that gave up: as the section would have been
// relocated in turn, from records read again.
bool redo_deferred(const deferred_section &q) {
  elf_final_link_info *flinfo = q.flinfo;
  zorv *input = q.in->input;
  const elf_backend_data *bed = get_elf_backend_data(flinfo->output);
  // Records the link keeps are as they were: the attempt worked on a copy.
  Elf_Internal_Rela *relocs =
      q.kept ? q.relocs : _zorv_elf_link_read_relocs(input, q.o, nullptr, nullptr, false);
  if (relocs == nullptr) return false;
  memcpy(q.dest, q.src, q.o->size);
  int ret = bed->relocate_section(flinfo->output, flinfo->info, input, q.o, q.dest, relocs,
                                  q.in->syms, q.in->sections);
  if (!q.kept) free(relocs);
  // Relocations the back end wants written were not asked for: nothing
  // queued keeps its relocations.
  if (ret == 2) ZORV_ASSERT_FAIL();
  return ret != 0;
}

// The input being linked as the deferral knows it, made at its first queued
// section; `src`, when not null, the stretch of its map a queued section is
// copied from.
deferred_input *queued_input(elf_link_deferral *d, zorv *input, const local_symbol_range &range,
                             const zorv_byte *src, zorv_size_type size) {
  if (d->current == nullptr) {
    d->inputs.push_back(std::make_unique<deferred_input>());
    d->current = d->inputs.back().get();
    d->current->input = input;
    d->current->count = range.count;
  }
  deferred_input *in = d->current;
  if (src != nullptr) {
    if (in->copied_low == nullptr || src < in->copied_low) in->copied_low = src;
    if (in->copied_high == nullptr || src + size > in->copied_high) in->copied_high = src + size;
  }
  return in;
}

// Queues a section whose relocations were read (into the shared buffer, the
// heap or a map: the queue takes them over) and checked.
// Records the link keeps (`kept`) stay where they are, and are changed only
// by an attempt that succeeds, as the relocation in turn would change them.
// `src_mapped`: the contents are copied from the input's map.
void queue_section(elf_final_link_info *flinfo, zorv *input, asection *o,
                   const local_symbol_range &range, zorv_byte *dest, const zorv_byte *src,
                   bool src_mapped, Elf_Internal_Rela *relocs, bool on_heap, bool kept,
                   elf_mapped_relocs *mapped) {
  elf_link_deferral *d = flinfo->deferral;
  auto q = std::make_shared<deferred_section>();
  q->flinfo = flinfo;
  q->in = queued_input(d, input, range, src_mapped ? src : nullptr, o->size);
  q->o = o;
  q->dest = dest;
  q->src = src;
  size_t count = size_t(o->reloc_count) * get_elf_backend_data(flinfo->output)->s->int_rels_per_ext_rel;
  if (kept) {
    q->kept = true;
    q->relocs = relocs;
  } else if (mapped->relocs != nullptr) {
    q->mapped = *mapped;
    *mapped = elf_mapped_relocs{};
    q->relocs = q->mapped.relocs;
  } else if (on_heap) {
    q->heap = relocs;
    q->relocs = relocs;
  } else {
    q->copy.assign(relocs, relocs + count);
    q->relocs = q->copy.data();
  }
  d->queued_relocs += count;
  elf_deferred_piece piece;
  piece.attempt = [q, d, count]() {
    memcpy(q->dest, q->src, q->o->size);
    const elf_backend_data *bed = get_elf_backend_data(q->flinfo->output);
    // Records where the input is mapped are private copies of the file's
    // pages: the first write to such a page copies it and has every thread
    // of the link drop the page from its address cache while the page table
    // is held, which many workers writing at once turn into a queue on
    // that lock. They are relocated from a copy of the worker's own
    // instead, as are kept records, which change only when the attempt
    // succeeds.
    if (!q->kept && q->mapped.relocs == nullptr)
      return bed->relocate_section(q->flinfo->output, &d->worker_info, q->in->input, q->o,
                                   q->dest, q->relocs, q->in->syms, q->in->sections) == 1;
    thread_local std::vector<Elf_Internal_Rela> scratch;
    scratch.assign(q->relocs, q->relocs + count);
    if (bed->relocate_section(q->flinfo->output, &d->worker_info, q->in->input, q->o, q->dest,
                              scratch.data(), q->in->syms, q->in->sections) != 1)
      return false;
    if (q->kept) memcpy(q->relocs, scratch.data(), count * sizeof(Elf_Internal_Rela));
    return true;
  };
  piece.redo = [q]() { return redo_deferred(*q); };
  d->queue.pieces.push_back(std::move(piece));
}

// Queues the copy of a section without relocations from the input's map to
// its place in the output, which nothing else depends on; false, with
// nothing queued, when its bytes are not to be had that way.
bool queue_copy(elf_final_link_info *flinfo, zorv *input, asection *o,
                const local_symbol_range &range, zorv_byte *dest) {
  elf_link_deferral *d = flinfo->deferral;
  if (d == nullptr || (o->flags & SEC_RELOC) != 0 || o->compress_status != COMPRESS_SECTION_NONE ||
      o->filepos < 0)
    return false;
  const zorv_byte *src = _zorv_mapped_bytes(input, ufile_ptr(o->filepos), size_t(o->size));
  if (src == nullptr) return false;
  const size_t size = size_t(o->size);
  queued_input(d, input, range, nullptr, 0)->copied_alone.emplace_back(src, size);
  elf_deferred_piece piece;
  piece.attempt = [dest, src, size]() {
    memcpy(dest, src, size);
    return true;
  };
  piece.redo = piece.attempt;
  d->queue.pieces.push_back(std::move(piece));
  return true;
}

// One section that reaches the output: relocated, its relocations kept when
// the output wants them, and written.
bool relocate_and_write_section(elf_final_link_info *flinfo, zorv *input, asection *o,
                                const local_symbol_range &range,
                                const elf_reloc_window *reloc_window,
                                const prescanned_section *scan) {
  zorv *output = flinfo->output;
  zorv_link_info *info = flinfo->info;
  const elf_backend_data *bed = get_elf_backend_data(output);
  const elf_backend_data *ibed = get_elf_backend_data(input);
  elf_section_data *esdi = elf_section_data_of(o);

  if (!info->resolve_section_groups && (o->flags & (SEC_GROUP | SEC_LINKER_CREATED)) == SEC_GROUP) {
    ZORV_ASSERT(zorv_link_relocatable(info));
    if (!set_group_signature(flinfo, input, o, range)) return false;
  }

  if ((o->flags & SEC_HAS_CONTENTS) == 0 || (o->size == 0 && (o->flags & SEC_RELOC) == 0) ||
      (o->flags & SEC_LINKER_CREATED) != 0)
    return true;

  // The contents: cached by relaxation, none for merged data written by the
  // merger, else read (or mapped) into the shared buffer. A section written
  // whole where the output is mapped is put there at once instead, and
  // relocated in place; one without relocations is copied there by the pool.
  zorv_byte *contents = nullptr;
  zorv_byte *heap_contents = nullptr;
  const zorv_byte *deferred_src = nullptr;
  bool deferred_src_mapped = false;
  zorv_byte *deferred_dest =
      deferral_target(flinfo, input, o, range, &deferred_src, &deferred_src_mapped);
  zorv_byte *placed = deferred_dest == nullptr ? in_place_window(flinfo, o) : nullptr;
  if (deferred_dest != nullptr) {
    // Read by the section's relocation when the queue runs.
  } else if (placed != nullptr && esdi->this_hdr.contents != nullptr) {
    if (bed->caches_rawsize && o->rawsize != 0 && o->rawsize < o->size)
      placed = nullptr;
    else
      memcpy(placed, esdi->this_hdr.contents, o->size);
  } else if (placed != nullptr) {
    if (o->rawsize != 0 && o->rawsize != o->size) {
      placed = nullptr;
    } else {
      if (_zorv_section_size_implausible(input, o)) return false;
      if (!queue_copy(flinfo, input, o, range, placed)) {
        zorv_byte *into = placed;
        if (!zorv_get_full_section_contents(input, o, &into)) return false;
        if (into != placed) ZORV_FAIL(); // a buffer given is the one filled
        release_input_copy(input, o);
      }
    }
  }
  if (deferred_dest != nullptr || placed != nullptr) _zorv_cache_output_placed(output, o->size);
  if (deferred_dest != nullptr) {
    contents = nullptr;
  } else if (placed != nullptr) {
    contents = placed;
  } else if (esdi->this_hdr.contents != nullptr) {
    contents = esdi->this_hdr.contents;
    if (bed->caches_rawsize && o->rawsize != 0 && o->rawsize < o->size) {
      memcpy(flinfo->contents, contents, o->rawsize);
      contents = flinfo->contents;
    }
  } else if (o->sec_info_type == SEC_INFO_TYPE_MERGE && (o->flags & SEC_RELOC) == 0 &&
             bed->write_section == nullptr) {
    contents = nullptr;
  } else {
    // The shared buffer was sized by the sections the file can hold.
    if (_zorv_section_size_implausible(input, o)) return false;
    contents = flinfo->contents;
    if (!_zorv_elf_link_mmap_section_contents(input, o, &contents)) return false;
    if (contents != nullptr && contents != flinfo->contents && !o->mmapped)
      heap_contents = contents; // no shared buffer was big enough
  }

  bool ok = true;
  if ((o->flags & SEC_RELOC) != 0 && !elf_reloc_headers_fit_file(input, o)) {
    zorv_set_error(zorv_error_file_truncated);
    ok = false;
  } else if ((o->flags & SEC_RELOC) != 0) {
    // Many records laid out as the array would be are used where they are
    // mapped, not copied.
    elf_mapped_relocs mapped;
    int in_place = _zorv_elf_link_map_relocs(input, o, reloc_window, &mapped,
                                             scan != nullptr && scan->symbols_checked);
    Elf_Internal_Rela *relocs =
        in_place > 0   ? mapped.relocs
        : in_place < 0 ? nullptr
                       : _zorv_elf_link_read_relocs(input, o, flinfo->ext_relocs,
                                                    flinfo->int_relocs, false);
    if (relocs == nullptr && o->reloc_count > 0) ok = false;
    bool relocs_on_heap = in_place == 0 && relocs != nullptr && relocs != flinfo->int_relocs &&
                          relocs != esdi->relocs;

    int action = -1;
    if (ok && relocs != nullptr) {
      unsigned info_type = o->sec_info_type;
      bool ignore = info_type == SEC_INFO_TYPE_STABS || info_type == SEC_INFO_TYPE_EH_FRAME ||
                    info_type == SEC_INFO_TYPE_EH_FRAME_ENTRY ||
                    info_type == SEC_INFO_TYPE_SFRAME ||
                    (ibed->ignore_discarded_relocs != nullptr && ibed->ignore_discarded_relocs(o));
      if (!ignore)
        action = int(bed->action_discarded != nullptr ? bed->action_discarded(o)
                                                      : _zorv_elf_default_action_discarded(o));
      ok = check_relocs_against_discarded(
          flinfo, input, o, relocs, action, range,
          scan != nullptr && scan->listed && in_place > 0 ? &scan->unquiet : nullptr);
    }

    bool kept = relocs == esdi->relocs;
    if (ok && relocs != nullptr && deferred_dest != nullptr &&
        ((o->flags & SEC_ALLOC) != 0
             ? bed->relocs_unordered(info, input, o, relocs, flinfo->int_syms, flinfo->section_map)
             : !kept)) {
      queue_section(flinfo, input, o, range, deferred_dest, deferred_src, deferred_src_mapped,
                    relocs, relocs_on_heap, kept, &mapped);
      _zorv_elf_link_unmap_relocs(&mapped);
      return true;
    }
    if (ok && deferred_dest != nullptr) {
      // Not queued after all: relocated in turn, in place.
      placed = deferred_dest;
      if (!deferred_src_mapped) {
        memcpy(placed, deferred_src, o->size);
      } else {
        zorv_byte *into = placed;
        if (!zorv_get_full_section_contents(input, o, &into) || into != placed) ok = false;
        release_input_copy(input, o);
      }
      contents = placed;
    }

    int ret = 1;
    if (ok) {
      if (bed->relocate_section == nullptr) {
        if (o->reloc_count != 0) {
          zorv_set_error(zorv_error_invalid_operation);
          ok = false;
        }
      } else {
        ret = bed->relocate_section(output, info, input, o, contents, relocs, flinfo->int_syms,
                                    flinfo->section_map);
        if (ret == 0) ok = false;
      }
    }

    if (ok && relocs != nullptr &&
        (ret == 2 || zorv_link_relocatable(info) || info->emitrelocations)) {
      elf_section_data *esdo = elf_section_data_of(o->output_section);
      size_t rel_start = esdo->rel.count;
      size_t rela_start = esdo->rela.count;
      ok = rewrite_relocs_for_output(flinfo, input, o, relocs, range);
      auto emit = bed->emit_relocs != nullptr ? bed->emit_relocs : _zorv_elf_link_output_relocs;
      size_t rel_entries = 0;
      if (esdi->rel.hdr != nullptr && esdi->rel.hdr->sh_entsize != 0)
        rel_entries = esdi->rel.hdr->sh_size / esdi->rel.hdr->sh_entsize;
      if (ok && esdi->rel.hdr != nullptr && esdi->rel.hdr->sh_size != 0)
        ok = emit(output, o, esdi->rel.hdr, relocs,
                  esdo->rel.hashes != nullptr ? esdo->rel.hashes + rel_start : nullptr);
      if (ok && esdi->rela.hdr != nullptr && esdi->rela.hdr->sh_size != 0)
        ok = emit(output, o, esdi->rela.hdr, relocs + rel_entries * bed->s->int_rels_per_ext_rel,
                  esdo->rela.hashes != nullptr ? esdo->rela.hashes + rela_start : nullptr);
    }
    if (relocs_on_heap) free(relocs);
    _zorv_elf_link_unmap_relocs(&mapped);
  }

  if (ok && placed == nullptr) ok = write_section_contents(flinfo, input, o, contents);
  _zorv_elf_link_munmap_section_contents(o);
  free(heap_contents);
  return ok;
}

} // namespace

bool elf_reloc_headers_fit_file(zorv *input, asection *sec) {
  elf_section_data *esd = elf_section_data_of(sec);
  ufile_ptr filesize = zorv_get_file_size(input);
  if (esd == nullptr || filesize == 0) return true;
  for (const Elf_Internal_Shdr *hdr : {esd->rel.hdr, esd->rela.hdr}) {
    if (hdr == nullptr) continue;
    if (hdr->sh_offset < 0 || ufile_ptr(hdr->sh_offset) > filesize ||
        hdr->sh_size > filesize - ufile_ptr(hdr->sh_offset))
      return false;
  }
  return true;
}

unsigned int _zorv_elf_default_action_discarded(asection *sec) {
  if ((sec->flags & SEC_DEBUGGING) != 0) return ACTION_PRETEND;
  const char *name = sec->name;
  if (strcmp(name, ".eh_frame") == 0) return 0;
  if (strncmp(name, ".eh_frame.", 10) == 0 && sec->owner != nullptr &&
      get_elf_backend_data(sec->owner)->eh_frame_dot_sections)
    return 0;
  if (strcmp(name, ".sframe") == 0) return 0;
  if (strcmp(name, ".gcc_except_table") == 0) return 0;
  return ACTION_COMPLAIN | ACTION_PRETEND;
}

bool elf_link_input_zorv(elf_final_link_info *flinfo, zorv *input) {
  zorv *output = flinfo->output;
  zorv_link_info *info = flinfo->info;
  const elf_backend_data *bed = get_elf_backend_data(output);

  if ((input->flags & FILE_DYNAMIC) != 0) return true;

  // What makes the output's EI_OSABI the GNU one travels with the inputs.
  if (bed->elf_osabi == 0 || bed->elf_osabi == 3 || bed->elf_osabi == 9) {
    unsigned features = elf_tdata(input)->gnu_osabi_features;
    if (!zorv_link_relocatable(info)) features &= ~unsigned(elf_gnu_osabi_retain);
    elf_tdata(output)->gnu_osabi_features |= features;
  }

  local_symbol_range range{};
  if (!input_symbol_range(input, &range)) return false;
  elf_link_deferral *deferral = flinfo->deferral;
  prepared_input *prepared = deferral != nullptr ? prepared_for(deferral, input) : nullptr;
  if (prepared != nullptr) {
    // Its symbols are read and sorted out: their buffers become the link's.
    if (range.count != 0) swap_link_buffers(deferral, &prepared->buffers);
  } else if (deferral != nullptr && !fit_link_buffers(deferral, range.count)) {
    return false;
  }
  if (range.count != 0 && (flinfo->int_syms == nullptr || flinfo->index_map == nullptr ||
                           flinfo->section_map == nullptr)) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  if (prepared != nullptr) {
    if (!output_prepared_local_symbols(flinfo, input, range, prepared->may_be_written))
      return false;
    range.names_at_hand = prepared->names_at_hand;
  } else {
    Elf_Internal_Shdr *symtab_hdr = &elf_tdata(input)->symtab_hdr;
    // Symbols the link keeps in memory (read the same way, the same count)
    // may have been moved by relaxation: those are the values that count.
    if (range.count == 0) {
    } else if (symtab_hdr->contents != nullptr) {
      memcpy(flinfo->int_syms, symtab_hdr->contents, range.count * sizeof(Elf_Internal_Sym));
    } else if (zorv_elf_get_elf_syms(input, symtab_hdr, range.count, 0, flinfo->int_syms,
                                     flinfo->ext_syms, flinfo->ext_shndx) == nullptr) {
      return false;
    }
    if (!output_local_symbols(flinfo, input, range)) return false;
    range.names_at_hand = local_names_at_hand(input, flinfo->int_syms, range.count);
  }
  if (!reset_reloc_symbol_state(flinfo, range.total)) return false;
  if (prepared != nullptr && !prepared->quiet.empty())
    memcpy(flinfo->reloc_symbol_state, prepared->quiet.data(), range.count);
  else if (range.names_at_hand)
    mark_quiet_locals(flinfo->reloc_symbol_state, flinfo->section_map, flinfo->int_syms,
                      range.count, zorv_link_relocatable(info));

  elf_reloc_window reloc_window;
  size_t next_scanned = 0;
  if (prepared != nullptr) {
    // Mapped with the symbols; its records were looked through then.
    reloc_window = prepared->window;
    prepared->window = elf_reloc_window{};
  } else {
    map_input_reloc_window(input, &reloc_window);
  }
  bool ok = true;
  for (asection *o = input->sections; ok && o != nullptr; o = o->next) {
    if (!o->linker_mark) continue;
    const prescanned_section *scan = nullptr;
    if (prepared != nullptr && next_scanned < prepared->scanned.size() &&
        prepared->scanned[next_scanned].section == o)
      scan = &prepared->scanned[next_scanned++];
    ok = relocate_and_write_section(flinfo, input, o, range, &reloc_window, scan);
  }
  if (elf_link_deferral *d = flinfo->deferral; d != nullptr && d->current != nullptr) {
    // Its queued sections may take records from the window: it goes with them.
    d->current->window = reloc_window;
    reloc_window = elf_reloc_window{};
    copy_current_input(d, true);
  }
  _zorv_elf_link_unmap_reloc_window(&reloc_window);
  return ok;
}

void elf_link_deferral_begin(elf_final_link_info *flinfo) {
  zorv_link_info *info = flinfo->info;
  const zorv_link_callbacks *callbacks = info->callbacks;
  if (util_thread_count() < 2 || fenced != nullptr || zorv_link_relocatable(info) ||
      info->emitrelocations || info->wrap_hash != nullptr || callbacks == nullptr ||
      callbacks->error_vprintf == nullptr || callbacks->info_vprintf == nullptr ||
      callbacks->map_vprintf == nullptr ||
      get_elf_backend_data(flinfo->output)->relocate_section == nullptr ||
      _zorv_cache_output_bytes(flinfo->output, 0, 1) == nullptr)
    return;
  auto *d = new elf_link_deferral();
  d->flinfo = flinfo;
  if (flinfo->int_syms != nullptr && flinfo->section_map != nullptr)
    d->link_capacity = size_t(flinfo->symbol_capacity);
  d->callbacks = callbacks;
  d->worker_info = *info;
  d->worker_info.callbacks = &trap_callbacks;
  fence_callbacks(d);
  fenced = d;
  info->callbacks = &d->fenced_callbacks;
  _zorv_set_message_fence(deferral_fence, d);
  flinfo->deferral = d;
}

void elf_link_deferral_plan(elf_final_link_info *flinfo, std::vector<zorv *> order) {
  if (flinfo->deferral != nullptr) flinfo->deferral->order = std::move(order);
}

bool elf_link_deferral_input_done(elf_final_link_info *flinfo) {
  elf_link_deferral *d = flinfo->deferral;
  if (d == nullptr) return true;
  if (!d->queue.stopped && (d->queued_relocs >= deferral_reloc_limit ||
                            d->inputs.size() >= deferral_inputs_per_thread * util_thread_count()))
    run_deferred(d);
  if (!d->queue.stopped) return true;
  zorv_set_error(d->queue.error);
  return false;
}

bool elf_link_deferral_end(elf_final_link_info *flinfo) {
  elf_link_deferral *d = flinfo->deferral;
  if (d == nullptr) return true;
  bool ok = run_deferred(d);
  if (!ok) zorv_set_error(d->queue.error);
  for (prepared_input &p : d->prepared) {
    free_symbol_buffers(&p.buffers);
    _zorv_elf_link_unmap_reloc_window(&p.window);
  }
  for (symbol_buffers &b : d->spare)
    free_symbol_buffers(&b);
  flinfo->info->callbacks = d->callbacks;
  _zorv_set_message_fence(nullptr, nullptr);
  fenced = nullptr;
  flinfo->deferral = nullptr;
  delete d;
  return ok;
}

bool elf_reloc_link_order(zorv *output, zorv_link_info *info, asection *output_section,
                          zorv_link_order *link_order) {
  const elf_backend_data *bed = get_elf_backend_data(output);
  zorv_link_order_reloc *reloc = link_order->u.reloc.reloc_data;
  const reloc_howto_type *howto = zorv_reloc_type_lookup(output, reloc->reloc);
  if (howto == nullptr) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  zorv_vma addend = reloc->addend;

  elf_section_data *esdo = elf_section_data_of(output_section);
  elf_section_reloc_data *reldata = esdo->rel.hdr != nullptr ? &esdo->rel : &esdo->rela;
  if (reldata->hdr == nullptr) {
    // The final link made a header for every counted RELOC statement.
    ZORV_ASSERT_FAIL();
    zorv_set_error(zorv_error_invalid_operation);
    return false;
  }

  elf_link_hash_entry **slot = nullptr;
  if (reldata->hashes != nullptr && reldata->hdr->sh_entsize != 0 &&
      reldata->count < reldata->hdr->sh_size / reldata->hdr->sh_entsize)
    slot = &reldata->hashes[reldata->count];

  int64_t indx = 0;
  const char *name;
  if (link_order->type == zorv_link_order_section_reloc) {
    // An output section: its own section symbol.
    asection *sec = reloc->u.section;
    name = sec->name;
    indx = sec->target_index;
    ZORV_ASSERT(indx != 0);
    if (slot != nullptr) *slot = nullptr;
  } else {
    name = reloc->u.name;
    zorv_link_hash_entry *entry =
        zorv_wrapped_link_hash_lookup(output, info, name, false, false, true);
    elf_link_hash_entry *h = entry != nullptr ? elf_entry(entry) : nullptr;
    if (h != nullptr &&
        (h->root.type == zorv_link_hash_defined || h->root.type == zorv_link_hash_defweak)) {
      asection *sec = h->root.u.def.section;
      indx = sec->output_section->target_index;
      if (slot != nullptr) *slot = nullptr;
      // The symbol's value is not added: the relocation is against the
      // section, at the symbol's section's place in it.
      addend += sec->output_section->vma + sec->output_offset;
    } else if (h != nullptr) {
      h->symtab_index = elf_symtab_index_output_reloc;
      if (slot != nullptr) *slot = h;
      indx = 0;
    } else {
      info->callbacks->unattached_reloc(info, name, nullptr, nullptr, 0);
      indx = 0;
    }
  }

  // A partial-in-place howto carries the addend in the section contents.
  if (howto->partial_inplace && addend != 0) {
    zorv_size_type size = howto->size;
    zorv_byte *buf = static_cast<zorv_byte *>(zorv_zmalloc(size));
    if (buf == nullptr && size != 0) return false;
    zorv_reloc_status_type rstat = _zorv_relocate_contents(howto, output, addend, buf);
    switch (rstat) {
    case zorv_reloc_ok:
      break;
    case zorv_reloc_overflow:
      info->callbacks->reloc_overflow(info, nullptr, name, howto->name, addend, nullptr, nullptr,
                                      0);
      break;
    default:
      free(buf);
      ZORV_FAIL();
    }
    bool ok = zorv_set_section_contents(
        output, output_section, buf,
        file_ptr(link_order->offset * zorv_octets_per_byte(output, output_section)), size);
    free(buf);
    if (!ok) return false;
  }

  zorv_vma offset = link_order->offset;
  if (!zorv_link_relocatable(info)) offset += output_section->vma;

  Elf_Internal_Rela irel[4] = {};
  unsigned int int_rels = bed->s->int_rels_per_ext_rel;
  if (int_rels == 0 || int_rels > 4) ZORV_FAIL();
  for (unsigned int i = 0; i < int_rels; i++)
    irel[i].r_offset = offset;
  unsigned shift = bed->s->arch_size == 32 ? 8 : 32;
  irel[0].r_info = (uint64_t(indx) << shift) | howto->type;

  Elf_Internal_Shdr *hdr = reldata->hdr;
  zorv_size_type entsize = reldata == &esdo->rel ? bed->s->sizeof_rel : bed->s->sizeof_rela;
  if (hdr->contents == nullptr || (zorv_size_type(reldata->count) + 1) * entsize > hdr->sh_size) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  zorv_byte *erel = hdr->contents + zorv_size_type(reldata->count) * entsize;
  if (reldata == &esdo->rel) {
    bed->s->swap_reloc_out(output, irel, erel);
  } else {
    irel[0].r_addend = int64_t(addend);
    bed->s->swap_reloca_out(output, irel, erel);
  }
  reldata->count++;
  return true;
}
