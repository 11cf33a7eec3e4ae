// The ELF final link driver.
//
// When the front end's writer calls the final link, layout is done: every
// output section has its address, its size and its list of link orders. What
// remains is to turn that into bytes. The driver first counts what each
// output section will hold (relocations, the largest input section, the
// largest local symbol table) so that one set of scratch buffers serves every
// input; then the ELF layout fixes the file position of everything whose size
// is known; then each input file is relocated and written whole, at the first
// link order that names one of its sections, its local symbols staged for
// .symtab on the way. The global symbols follow (locals first is an ELF
// rule: sh_info of .symtab is the index of the first global), then the
// symbol and string tables are written, the relocations the output keeps get
// their final symbol indexes, the dynamic section's address and size tags
// are filled in, and the merged sections (groups, .stab strings,
// .eh_frame_hdr, .sframe, object attributes) are written last.
//
// The headers themselves are written when the output is closed.
#include "objfile/elflink/elflink-final.h"

#include "objfile/core/cache.h"
#include "objfile/core/libzorv.h"
#include "objfile/elf/elf-attrs.h"
#include "objfile/elf/elf-layout.h"
#include "objfile/elf/elf-strtab.h"
#include "objfile/elflink/elflink-messages.h"
#include "objfile/elflink/elflink-outrel.h"
#include "objfile/elflink/elflink-outsyms.h"
#include "objfile/elflink/elflink-relocate.h"
#include "objfile/elflink/elflink.h"
#include "utility/thread-pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace {

// The dynamic tags the driver fills in.
namespace tags {
constexpr int64_t null = 0;
constexpr int64_t rela = 7;
constexpr int64_t relasz = 8;
constexpr int64_t init = 12;
constexpr int64_t fini = 13;
constexpr int64_t rel = 17;
constexpr int64_t relsz = 18;
constexpr int64_t textrel = 22;
constexpr int64_t init_array = 25;
constexpr int64_t fini_array = 26;
constexpr int64_t init_arraysz = 27;
constexpr int64_t fini_arraysz = 28;
constexpr int64_t preinit_array = 32;
constexpr int64_t preinit_arraysz = 33;
constexpr int64_t relrsz = 35;
constexpr int64_t relr = 36;
constexpr int64_t relrent = 37;
constexpr int64_t gnu_hash = 0x6ffffef5;
constexpr int64_t versym = 0x6ffffff0;
constexpr int64_t relacount = 0x6ffffff9;
constexpr int64_t relcount = 0x6ffffffa;
constexpr int64_t verdef = 0x6ffffffc;
constexpr int64_t verneed = 0x6ffffffe;
constexpr int64_t hash = 4;
constexpr int64_t strtab = 5;
constexpr int64_t symtab = 6;
} // namespace tags

// The state of one final link besides the working record.
struct final_link_state {
  elf_final_link_info flinfo;
  zorv *output;
  zorv_link_info *info;
  const elf_backend_data *bed;
  elf_link_hash_table *htab;
  bool dynamic;           // the dynamic sections were created
  zorv *dynobj;           // their owner
  bool keep_relocs;       // the inputs' relocations go to the output
  bool merged;            // some input section is mergeable
  asection *attr_section; // the object-attributes section written last
  zorv_size_type attr_size;
  // The largest of each kind over all inputs: the scratch buffers' sizes.
  zorv_size_type max_contents_size;
  zorv_size_type max_external_reloc_size;
  uint64_t max_internal_reloc_count;
  uint64_t max_sym_count;
  uint64_t max_sym_shndx_count;
  size_t relative_count;
  asection *sorted_reldyn;
};

bool is_ctf_section(const char *name) {
  return strncmp(name, ".ctf", 4) == 0 && (name[4] == '\0' || name[4] == '.');
}

bool is_elf_input(const zorv *zfile) {
  return zfile != nullptr && zfile->target->flavour == zorv_target_elf_flavour &&
         zfile->tdata != nullptr && zorv_get_format(zfile) == zorv_object;
}

zorv_size_type entries_of(const Elf_Internal_Shdr *hdr) {
  return hdr != nullptr && hdr->sh_entsize != 0 ? hdr->sh_size / hdr->sh_entsize : 0;
}

bool checked_add(uint64_t *total, uint64_t more, uint64_t limit) {
  if (more > limit || *total > limit - more) {
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }
  *total += more;
  return true;
}

// Takes an output section out of the output's list; the section keeps its
// own links, which is how later steps tell that it was removed.
void remove_output_section(zorv *output, asection *o) {
  o->flags |= SEC_EXCLUDE;
  if (o->prev != nullptr)
    o->prev->next = o->next;
  else
    output->sections = o->next;
  if (o->next != nullptr)
    o->next->prev = o->prev;
  else
    output->section_last = o->prev;
  output->section_count--;
}

// Only an ELF link hash table carries what the ELF final link needs.
bool check_link(final_link_state *st) {
  if (!is_elf_hash_table(st->info->hash)) return false;
  st->htab = elf_hash_table(st->info);
  if (zorv_link_pic(st->info)) st->output->flags |= FILE_DYNAMIC;
  st->dynamic = st->htab->dynamic_sections_created;
  st->dynobj = st->htab->dynobj;
  return true;
}

// The .strtab builder, the dynamic sections the symbol writer fills, and
// the table that makes local names unique.
bool create_tables(final_link_state *st) {
  elf_final_link_info *flinfo = &st->flinfo;
  flinfo->symbol_strtab = _zorv_elf_strtab_init();
  if (flinfo->symbol_strtab == nullptr) return false;
  if (st->dynamic && st->dynobj != nullptr) {
    flinfo->hash_section = zorv_get_linker_section(st->dynobj, ".hash");
    flinfo->versym_section = zorv_get_linker_section(st->dynobj, ".gnu.version");
  }
  if (st->info->unique_local_symbols) {
    auto *table = static_cast<zorv_hash_table *>(zorv_zmalloc(sizeof(zorv_hash_table)));
    if (table == nullptr) return false;
    if (!zorv_hash_table_init(table, elf_unique_local_hash_newfunc,
                              sizeof(elf_unique_local_entry))) {
      free(table);
      return false;
    }
    flinfo->unique_local_table = table;
  }
  return true;
}

// The attributes section is rebuilt from the merged attributes, not
// copied from the inputs; an empty group section is dropped.
void prepare_attributes_and_groups(final_link_state *st) {
  zorv *output = st->output;
  const char *std_attrs = st->bed->obj_attrs_section;
  bool removed = false;
  for (asection *o = output->sections, *next; o != nullptr; o = next) {
    next = o->next;
    if ((std_attrs != nullptr && strcmp(o->name, std_attrs) == 0) ||
        strcmp(o->name, ".gnu.attributes") == 0) {
      for (zorv_link_order *p = o->map_head.link_order; p != nullptr; p = p->next)
        if (p->type == zorv_link_order_indirect) p->u.indirect.section->flags &= ~SEC_HAS_CONTENTS;
      zorv_size_type size = zorv_elf_obj_attr_size(output);
      o->size = size;
      o->map_head.link_order = nullptr;
      o->map_tail.link_order = nullptr;
      if (size != 0) {
        st->attr_section = o;
        st->attr_size = size;
      } else {
        remove_output_section(output, o);
        removed = true;
      }
    } else if ((o->flags & SEC_GROUP) != 0 && o->size == 0) {
      remove_output_section(output, o);
      removed = true;
    }
  }
  if (removed) _zorv_fix_excluded_sec_syms(output, st->info);
}

// One indirect link order: marks its section, raises the maxima
// and returns its relocation count (and the back end's additional count).
bool count_indirect(final_link_state *st, asection *sec, uint64_t *reloc_count,
                    uint64_t *additional) {
  const elf_backend_data *bed = st->bed;
  *reloc_count = 0;
  *additional = 0;
  sec->linker_mark = 1;
  if ((sec->flags & SEC_MERGE) != 0) st->merged = true;

  // A section the back end maps is not read into the buffer.
  zorv_size_type largest = sec->rawsize > sec->size ? sec->rawsize : sec->size;
  zorv_size_type readsz = sec->rawsize != 0 ? sec->rawsize : sec->size;
  bool mapped = bed->use_mmap && sec->compress_status == COMPRESS_SECTION_NONE &&
                (sec->flags & SEC_LINKER_CREATED) == 0 && readsz == largest;
  zorv *owner = sec->owner;
  // A section the file cannot hold is refused when it is read; it must not
  // size the buffer first.
  bool plausible = owner == nullptr || !_zorv_section_size_implausible(owner, sec);
  if (!mapped && plausible && largest > st->max_contents_size) st->max_contents_size = largest;
  if (!is_elf_input(owner) || (owner->flags & FILE_DYNAMIC) != 0) return true;

  elf_object_data *tdata = elf_tdata(owner);
  uint64_t total = bed->s->sizeof_sym != 0 ? tdata->symtab_hdr.sh_size / bed->s->sizeof_sym : 0;
  // A sh_info past the table is refused when the input is read; it must not
  // size the buffers first.
  uint64_t sym_count =
      tdata->bad_symtab ? total : std::min<uint64_t>(tdata->symtab_hdr.sh_info, total);
  if (sym_count > st->max_sym_count) st->max_sym_count = sym_count;
  if (sym_count > st->max_sym_shndx_count && tdata->symtab_shndx_list != nullptr)
    st->max_sym_shndx_count = sym_count;

  elf_section_data *esdi = elf_section_data_of(sec);
  if (esdi == nullptr) return true;
  bool relocs_fit = elf_reloc_headers_fit_file(owner, sec);
  if (esdi->this_hdr.sh_type == SHT_REL || esdi->this_hdr.sh_type == SHT_RELA || !relocs_fit) {
    // Relocations the file cannot hold are refused when they are read.
    *reloc_count = 0;
  } else if (st->keep_relocs) {
    *reloc_count = sec->reloc_count;
    if (bed->count_additional_relocs != nullptr) *additional = bed->count_additional_relocs(sec);
  } else if (bed->count_relocs != nullptr) {
    *reloc_count = bed->count_relocs(st->info, sec);
  }

  if ((sec->flags & SEC_RELOC) != 0 && relocs_fit) {
    if (!bed->use_mmap) {
      zorv_size_type ext_size = 0;
      if (esdi->rel.hdr != nullptr) ext_size += esdi->rel.hdr->sh_size;
      if (esdi->rela.hdr != nullptr) ext_size += esdi->rela.hdr->sh_size;
      if (ext_size > st->max_external_reloc_size) st->max_external_reloc_size = ext_size;
    }
    // The reader fills as many records as the headers hold, whatever the
    // section's count says.
    uint64_t internal = sec->reloc_count;
    uint64_t in_headers = entries_of(esdi->rel.hdr) + entries_of(esdi->rela.hdr);
    if (in_headers > internal) internal = in_headers;
    if (internal > st->max_internal_reloc_count) st->max_internal_reloc_count = internal;
  }
  return true;
}

// What each output section holds: relocation counts and the largest input
// of each kind.
bool count_link_orders(final_link_state *st) {
  zorv_link_info *info = st->info;
  const elf_backend_data *bed = st->bed;
  st->keep_relocs = zorv_link_relocatable(info) || info->emitrelocations;
  if (bed->use_mmap) {
    st->max_contents_size = elf_final_link_mmap_threshold;
    st->max_external_reloc_size = elf_final_link_mmap_threshold;
  }
  constexpr uint64_t count_limit = UINT32_MAX;

  for (asection *o = st->output->sections; o != nullptr; o = o->next) {
    elf_section_data *esdo = elf_section_data_of(o);
    uint64_t section_count = 0;
    uint64_t rel_count = esdo->rel.count;
    uint64_t rela_count = esdo->rela.count;
    o->reloc_count = 0;
    for (zorv_link_order *p = o->map_head.link_order; p != nullptr; p = p->next) {
      uint64_t reloc_count = 0;
      uint64_t additional = 0;
      if (p->type == zorv_link_order_section_reloc || p->type == zorv_link_order_symbol_reloc) {
        reloc_count = 1;
      } else if (p->type == zorv_link_order_indirect) {
        if (!count_indirect(st, p->u.indirect.section, &reloc_count, &additional)) return false;
      }
      if (reloc_count == 0) continue;

      uint64_t total = reloc_count;
      if (!checked_add(&total, additional, count_limit) ||
          !checked_add(&section_count, total, count_limit))
        return false;
      if (p->type == zorv_link_order_indirect && st->keep_relocs) {
        elf_section_data *esdi = elf_section_data_of(p->u.indirect.section);
        if (esdi->rel.hdr != nullptr &&
            (!checked_add(&rel_count, entries_of(esdi->rel.hdr), count_limit) ||
             !checked_add(&rel_count, additional, count_limit)))
          return false;
        if (esdi->rela.hdr != nullptr &&
            (!checked_add(&rela_count, entries_of(esdi->rela.hdr), count_limit) ||
             !checked_add(&rela_count, additional, count_limit)))
          return false;
      } else if (!checked_add(o->use_rela ? &rela_count : &rel_count, total, count_limit)) {
        return false;
      }
    }
    o->reloc_count = uint32_t(section_count);
    esdo->rel.count = uint32_t(rel_count);
    esdo->rela.count = uint32_t(rela_count);

    if (o->reloc_count > 0)
      o->flags |= SEC_RELOC;
    else
      o->flags &= ~SEC_RELOC;
    // Sections that are not loaded have no address.
    if ((o->flags & SEC_ALLOC) == 0 && !o->user_set_vma) o->vma = 0;
  }
  return true;
}

// Symbols defined in merged sections move to their merged place.
void adjust_merged_symbols(final_link_state *st) {
  if (!zorv_link_relocatable(st->info) && st->merged)
    elf_link_hash_traverse(st->htab, elf_link_adjust_merged_symbol, st->output);
}

// Everything but the symbol and string tables gets its file position.
bool compute_layout(final_link_state *st) {
  // A non-zero count makes the layout reserve .symtab.
  st->output->symcount = (st->info->strip != 3 || st->keep_relocs) ? 1 : 0;
  ZORV_ASSERT(!st->output->output_begun);
  return _zorv_elf_compute_file_layout(st->output, st->info);
}

bool size_reloc_section(zorv *output, elf_section_reloc_data *reldata) {
  Elf_Internal_Shdr *hdr = reldata->hdr;
  uint64_t size;
  if (__builtin_mul_overflow(uint64_t(reldata->count), hdr->sh_entsize, &size)) {
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }
  hdr->sh_size = size;
  if (size != 0) {
    hdr->contents = static_cast<zorv_byte *>(zorv_zalloc(output, size));
    if (hdr->contents == nullptr) return false;
  }
  if (reldata->hashes == nullptr && reldata->count != 0) {
    reldata->hashes = static_cast<elf_link_hash_entry **>(
        zorv_zmalloc(zorv_size_type(reldata->count) * sizeof(elf_link_hash_entry *)));
    if (reldata->hashes == nullptr) return false;
  }
  return true;
}

// The output relocation sections get their room and their hash arrays.
bool size_output_relocs(final_link_state *st) {
  for (asection *o = st->output->sections; o != nullptr; o = o->next) {
    elf_section_data *esdo = elf_section_data_of(o);
    if ((o->flags & SEC_RELOC) != 0) {
      if (esdo->rel.hdr != nullptr && !size_reloc_section(st->output, &esdo->rel)) return false;
      if (esdo->rela.hdr != nullptr && !size_reloc_section(st->output, &esdo->rela)) return false;
    }
    // The layout used the output index for its own purposes; from here on
    // it is the index of the section's symbol.
    o->target_index = 0;
    esdo->rel.count = 0;
    esdo->rela.count = 0;
    // Placed by the output writer once its final size is known (it may be
    // compressed): its contents are collected in the header until then.
    if (esdo->this_hdr.sh_offset == elf_deferred_offset && !is_ctf_section(o->name)) {
      if (esdo->this_hdr.contents != nullptr) ZORV_FAIL();
      if (esdo->this_hdr.sh_size != 0) {
        esdo->this_hdr.contents = static_cast<zorv_byte *>(zorv_zmalloc(esdo->this_hdr.sh_size));
        if (esdo->this_hdr.contents == nullptr) return false;
      }
    }
  }
  return true;
}

// The output is written in place from here on where it can be: the part of
// the file the layout has placed (everything but the symbol and string
// tables, and sections placed only once compressed) is mapped, so that an
// input section is read and relocated where it ends up, by whichever thread
// relocates it. A link on one thread keeps to positioned writes: faulting
// in the map's pages one by one costs more than the kernel's copy of the
// same bytes, and only several threads gain from writing where they are.
void map_output(final_link_state *st) {
  const elf_output_data *out = elf_tdata(st->output)->output_part;
  if (util_thread_count() > 1 && out != nullptr && out->next_file_pos > 0)
    _zorv_cache_map_output(st->output, ufile_ptr(out->next_file_pos));
}

// The .symtab header and the staging array of its records.
bool start_symbol_table(final_link_state *st) {
  zorv *output = st->output;
  const elf_class_info *s = st->bed->s;
  output->symcount = 0;
  Elf_Internal_Shdr *symtab_hdr = &elf_tdata(output)->symtab_hdr;
  symtab_hdr->sh_type = SHT_SYMTAB;
  symtab_hdr->sh_entsize = s->sizeof_sym;
  symtab_hdr->sh_addralign = uint64_t(1) << s->log_file_align;

  if (st->max_sym_count < 20) st->max_sym_count = 20;
  uint64_t bytes;
  if (__builtin_mul_overflow(st->max_sym_count, sizeof(elf_staged_symbol), &bytes)) {
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }
  st->htab->strtab = static_cast<elf_staged_symbol *>(zorv_malloc(bytes));
  if (st->htab->strtab == nullptr) return false;
  st->htab->strtab_size = st->max_sym_count;

  st->flinfo.out_shndx = elf_tdata(output)->num_sections > (SHN_FILE_LORESERVE & 0xffff)
                             ? elf_out_shndx_marker()
                             : nullptr;
  return true;
}

// .symtab goes next in the file, starting with the null symbol and one
// symbol per output section.
bool stage_null_and_section_symbols(final_link_state *st) {
  zorv *output = st->output;
  zorv_link_info *info = st->info;
  elf_object_data *tdata = elf_tdata(output);
  if (info->strip == 3 && !st->keep_relocs) return true;

  elf_output_data *out = tdata->output_part;
  out->next_file_pos = _zorv_elf_place_section_in_file(&tdata->symtab_hdr, out->next_file_pos, true,
                                                       st->bed->s->log_file_align);

  Elf_Internal_Sym sym{};
  sym.st_shndx = SHN_UNDEF;
  if (elf_link_add_output_symbol(&st->flinfo, nullptr, &sym, zorv_und_section_ptr, nullptr) != 1)
    return false;

  if (!output->target->keep_unused_section_symbols && !st->keep_relocs) return true;
  bool named = st->bed->named_section_symbols != nullptr && st->bed->named_section_symbols(output);
  for (uint32_t i = 1; i < tdata->num_sections; i++) {
    Elf_Internal_Shdr *hdr = tdata->section_headers[i];
    asection *o = hdr != nullptr ? hdr->owner_section : nullptr;
    if (o == nullptr) continue;
    o->target_index = int32_t(output->symcount);
    Elf_Internal_Sym ssym{};
    ssym.st_info = ELF_ST_INFO(STB_LOCAL, STT_SECTION);
    ssym.st_shndx = i;
    ssym.st_value = zorv_link_relocatable(info) ? 0 : o->vma;
    const char *name = named ? o->name : nullptr;
    if (elf_link_add_output_symbol(&st->flinfo, name, &ssym, o, nullptr) != 1) return false;
  }
  return true;
}

// A back end whose locals are all section symbols ends them here.
void locals_are_section_symbols(final_link_state *st) {
  if (st->bed->local_syms_are_section_syms != nullptr &&
      st->bed->local_syms_are_section_syms(st->output))
    elf_tdata(st->output)->symtab_hdr.sh_info = uint32_t(st->output->symcount);
}

template <typename T> bool allocate_buffer(T **buffer, uint64_t count, size_t element) {
  if (count == 0) return true;
  uint64_t bytes;
  if (__builtin_mul_overflow(count, uint64_t(element), &bytes)) {
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }
  *buffer = static_cast<T *>(zorv_malloc(bytes));
  return *buffer != nullptr;
}

// One set of scratch buffers for every input.
bool allocate_scratch_buffers(final_link_state *st) {
  elf_final_link_info *f = &st->flinfo;
  const elf_class_info *s = st->bed->s;
  f->symbol_capacity = st->max_sym_count;
  uint64_t internal_relocs;
  if (__builtin_mul_overflow(st->max_internal_reloc_count, uint64_t(s->int_rels_per_ext_rel),
                             &internal_relocs)) {
    zorv_set_error(zorv_error_file_too_big);
    return false;
  }
  return allocate_buffer(&f->contents, st->max_contents_size, 1) &&
         allocate_buffer(&f->ext_relocs, st->max_external_reloc_size, 1) &&
         allocate_buffer(&f->int_relocs, internal_relocs, sizeof(Elf_Internal_Rela)) &&
         allocate_buffer(&f->ext_syms, st->max_sym_count, s->sizeof_sym) &&
         allocate_buffer(&f->int_syms, st->max_sym_count, sizeof(Elf_Internal_Sym)) &&
         allocate_buffer(&f->index_map, st->max_sym_count, sizeof(int64_t)) &&
         allocate_buffer(&f->section_map, st->max_sym_count, sizeof(asection *)) &&
         allocate_buffer(&f->ext_shndx, st->max_sym_shndx_count, sizeof(Elf_External_Sym_Shndx));
}

// The size of the TLS segment, from its first section on.
void compute_tls_size(final_link_state *st) {
  asection *first = st->htab->tls_sec;
  if (first == nullptr) return;
  zorv_vma end = first->vma;
  for (asection *sec = first; sec != nullptr && (sec->flags & SEC_THREAD_LOCAL) != 0;
       sec = sec->next) {
    unsigned int opb = zorv_octets_per_byte(st->output, sec);
    zorv_size_type size = sec->size;
    if (size == 0 && (sec->flags & SEC_HAS_CONTENTS) == 0) {
      // .tbss: its size is where its last piece ends.
      zorv_link_order *last = sec->map_tail.link_order;
      if (last != nullptr) size = last->offset * opb + last->size;
    }
    end = sec->vma + size / opb;
  }
  if (st->bed->static_tls_alignment == 1) {
    zorv_vma align = zorv_vma(1) << first->alignment_power;
    end = (end + align - 1) & ~(align - 1);
  }
  st->htab->tls_size = end - first->vma;
}

// The .eh_frame_hdr table and the packed relative relocations are settled
// before any section is written.
bool prepare_special_sections(final_link_state *st) {
  if (!_zorv_elf_fixup_eh_frame_hdr(st->info)) return false;
  if (st->info->enable_dt_relr && st->bed->finish_relative_relocs != nullptr &&
      !st->bed->finish_relative_relocs(st->info)) {
    st->info->callbacks->error_printf(elf_msg::finish_relative_relocs_failed, st->output);
    return false;
  }
  return true;
}

const char *elf_class_name(unsigned int elfclass) {
  switch (elfclass) {
  case ELFCLASSNONE:
    return "ELFCLASSNONE";
  case ELFCLASS32:
    return "ELFCLASS32";
  case ELFCLASS64:
    return "ELFCLASS64";
  default:
    ZORV_FAIL();
  }
}

// Every input relocated and written once, in link-order sequence.
bool link_inputs_in_turn(final_link_state *st) {
  zorv *output = st->output;
  zorv_link_info *info = st->info;
  unsigned int out_class = st->bed->s->elfclass;
  for (zorv *sub = info->input_zorvs; sub != nullptr; sub = sub->link.next)
    sub->output_begun = 0;

  for (asection *o = output->sections; o != nullptr; o = o->next) {
    for (zorv_link_order *p = o->map_head.link_order; p != nullptr; p = p->next) {
      zorv *sub = p->type == zorv_link_order_indirect ? p->u.indirect.section->owner : nullptr;
      bool elf_owner = is_elf_input(sub);
      if (elf_owner && elf_elfheader(sub)->e_ident[EI_CLASS] == out_class) {
        // The whole input is written at its first link order.
        if (!sub->output_begun) {
          if (!elf_link_input_zorv(&st->flinfo, sub) ||
              !elf_link_deferral_input_done(&st->flinfo))
            return false;
          sub->output_begun = 1;
        }
        continue;
      }
      if (p->type == zorv_link_order_section_reloc || p->type == zorv_link_order_symbol_reloc) {
        if (!elf_reloc_link_order(output, info, o, p)) return false;
        continue;
      }
      if (!_zorv_default_link_order(output, info, o, p)) {
        if (elf_owner) {
          zorv_set_error(zorv_error_wrong_format);
          _zorv_error_handler(elf_msg::file_class_incompatible, sub,
                              elf_class_name(elf_elfheader(sub)->e_ident[EI_CLASS]),
                              elf_class_name(out_class));
        }
        return false;
      }
    }
  }
  return true;
}

// The ELF inputs of the output's class that have sections to link, in the
// order link_inputs_in_turn takes them (each at its first link order).
std::vector<zorv *> input_order(final_link_state *st) {
  unsigned int out_class = st->bed->s->elfclass;
  std::vector<zorv *> order;
  std::unordered_set<zorv *> seen;
  for (asection *o = st->output->sections; o != nullptr; o = o->next)
    for (zorv_link_order *p = o->map_head.link_order; p != nullptr; p = p->next) {
      if (p->type != zorv_link_order_indirect) continue;
      zorv *sub = p->u.indirect.section->owner;
      if (!is_elf_input(sub) || elf_elfheader(sub)->e_ident[EI_CLASS] != out_class ||
          (sub->flags & FILE_DYNAMIC) != 0 || !seen.insert(sub).second)
        continue;
      order.push_back(sub);
    }
  return order;
}

// The inputs, with sections the program never loads relocated on the pool
// meanwhile; a section of those that fails stops the link at its place.
bool link_inputs(final_link_state *st) {
  elf_link_deferral_begin(&st->flinfo);
  if (st->flinfo.deferral != nullptr) elf_link_deferral_plan(&st->flinfo, input_order(st));
  bool ok = link_inputs_in_turn(st);
  return elf_link_deferral_end(&st->flinfo) && ok;
}

// The sorted symbol buffers of the duplicate-section check are done with.
void free_symbol_caches(final_link_state *st) {
  if (st->info->reduce_memory_overheads) return;
  for (zorv *sub = st->info->input_zorvs; sub != nullptr; sub = sub->link.next) {
    if (!is_elf_input(sub)) continue;
    free(elf_tdata(sub)->symbol_cache);
    elf_tdata(sub)->symbol_cache = nullptr;
  }
}

// One traversal of the global symbols.
bool output_global_symbols(final_link_state *st, bool local_pass) {
  elf_extsym_pass_info pass{};
  pass.failed = false;
  pass.localsyms = local_pass;
  pass.file_sym_done = false;
  pass.flinfo = &st->flinfo;
  zorv_link_hash_traverse(&st->htab->root, elf_link_output_extsym, &pass);
  if (pass.failed) return false;
  if (local_pass) {
    if (st->bed->output_arch_local_syms != nullptr &&
        !st->bed->output_arch_local_syms(st->output, st->info, &st->flinfo,
                                         elf_link_output_symbol_fn))
      return false;
  } else if (st->bed->output_arch_syms != nullptr && (st->info->strip != 3 || st->keep_relocs) &&
             !st->bed->output_arch_syms(st->output, st->info, &st->flinfo,
                                        elf_link_output_symbol_fn)) {
    return false;
  }
  return true;
}

// .symtab's sh_info: the index of the first global.
void set_first_global(final_link_state *st) {
  Elf_Internal_Shdr *symtab_hdr = &elf_tdata(st->output)->symtab_hdr;
  if (symtab_hdr->sh_info == 0) symtab_hdr->sh_info = uint32_t(st->output->symcount);
}

// Writes one symbol into .dynsym at its dynamic index.
bool write_dynsym_entry(final_link_state *st, asection *dynsym, int64_t dynindx,
                        Elf_Internal_Sym *sym) {
  const elf_class_info *s = st->bed->s;
  uint64_t offset = uint64_t(dynindx) * s->sizeof_sym;
  if (dynindx < 0 || dynsym->contents == nullptr || offset + s->sizeof_sym > dynsym->size) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  if (st->info->callbacks->ctf_new_dynsym != nullptr)
    st->info->callbacks->ctf_new_dynsym(uint32_t(dynindx), sym);
  s->swap_symbol_out(st->output, sym, dynsym->contents + offset, nullptr);
  return true;
}

// The section symbols and promoted locals of .dynsym.
bool output_dynamic_locals(final_link_state *st) {
  elf_link_hash_table *htab = st->htab;
  zorv_link_info *info = st->info;
  asection *dynsym = htab->dynsym;
  if (!st->dynamic || dynsym == nullptr || dynsym->output_section == nullptr ||
      zorv_is_abs_section(dynsym->output_section))
    return true;
  elf_section_data_of(dynsym->output_section)->this_hdr.sh_info =
      uint32_t(htab->local_dynsym_count + 1);

  if (zorv_link_pic(info) || htab->relocatable_executable) {
    for (asection *o = st->output->sections; o != nullptr; o = o->next) {
      elf_section_data *esdo = elf_section_data_of(o);
      if (esdo == nullptr || esdo->dynindx <= 0) continue;
      Elf_Internal_Sym sym{};
      sym.st_info = ELF_ST_INFO(STB_LOCAL, STT_SECTION);
      ZORV_ASSERT(esdo->this_idx > 0);
      sym.st_shndx = esdo->this_idx;
      if (!elf_check_dynsym_index(st->output, &sym)) return false;
      sym.st_value = o->vma;
      if (!write_dynsym_entry(st, dynsym, esdo->dynindx, &sym)) return false;
    }
  }

  for (elf_link_local_dynamic_entry *e = htab->dynlocal; e != nullptr; e = e->next) {
    Elf_Internal_Sym sym = e->isym;
    sym.st_other &= ~0x3u;
    sym.st_shndx = SHN_UNDEF;
    asection *isec = zorv_elf_index_to_section(e->input, e->isym.st_shndx);
    if (isec != nullptr && isec->output_section != nullptr &&
        elf_section_data_of(isec->output_section) != nullptr) {
      asection *osec = isec->output_section;
      sym.st_shndx = elf_section_data_of(osec)->this_idx;
      if (!elf_check_dynsym_index(st->output, &sym)) return false;
      sym.st_value = osec->vma + isec->output_offset + e->isym.st_value;
    }
    if (!write_dynsym_entry(st, dynsym, e->dynindx, &sym)) return false;
  }
  return true;
}

// With every symbol staged the string table is laid out and the records
// written.
bool write_symbols(final_link_state *st) {
  _zorv_elf_strtab_finalize(st->flinfo.symbol_strtab);
  bool ok = elf_link_write_staged_symbols(&st->flinfo);
  free(st->htab->strtab);
  st->htab->strtab = nullptr;
  st->htab->strtab_size = 0;
  return ok;
}

bool write_at(zorv *output, file_ptr offset, const void *data, zorv_size_type size) {
  if (zorv_seek(output, offset, SEEK_SET) != 0) return false;
  return size == 0 || zorv_write(data, size, output) == zorv_size_type(size);
}

// The extended-index table and .strtab after .symtab.
bool write_string_table(final_link_state *st) {
  zorv *output = st->output;
  if (output->symcount == 0) return true;
  elf_object_data *tdata = elf_tdata(output);
  Elf_Internal_Shdr *symtab_hdr = &tdata->symtab_hdr;
  file_ptr off = symtab_hdr->sh_offset + file_ptr(symtab_hdr->sh_size);

  elf_shndx_list_entry *shndx = tdata->symtab_shndx_list;
  if (shndx != nullptr && shndx->hdr.sh_name != 0) {
    Elf_Internal_Shdr *hdr = &shndx->hdr;
    hdr->sh_type = SHT_SYMTAB_SHNDX;
    hdr->sh_entsize = 4;
    hdr->sh_addralign = 4;
    hdr->sh_size = uint64_t(output->symcount) * 4;
    off = _zorv_elf_place_section_in_file(hdr, off, true, 0);
    uint32_t *words = st->flinfo.out_shndx;
    if (words == elf_out_shndx_marker()) words = nullptr;
    if (words != nullptr && !write_at(output, hdr->sh_offset, words, hdr->sh_size)) return false;
  }

  Elf_Internal_Shdr *strtab_hdr = &tdata->strtab_hdr;
  strtab_hdr->sh_type = SHT_STRTAB;
  strtab_hdr->sh_flags = st->bed->strtab_flags;
  strtab_hdr->sh_addr = 0;
  strtab_hdr->sh_size = _zorv_elf_strtab_size(st->flinfo.symbol_strtab);
  strtab_hdr->sh_entsize = 0;
  strtab_hdr->sh_link = 0;
  strtab_hdr->sh_info = 0;
  strtab_hdr->sh_addralign = 1;
  off = _zorv_elf_place_section_in_file(strtab_hdr, off, true, 0);
  tdata->output_part->next_file_pos = off;
  if (zorv_seek(output, strtab_hdr->sh_offset, SEEK_SET) != 0) return false;
  return _zorv_elf_strtab_emit(output, st->flinfo.symbol_strtab);
}

// The import library, when one is asked for.
bool write_import_library(final_link_state *st) {
  zorv *implib = st->info->out_implib_zorv;
  if (implib == nullptr) return true;
  if (elf_link_write_import_library(st->output, st->info)) return true;
  _zorv_error_handler(elf_msg::import_library_failed, implib);
  return false;
}

// The relocations the output keeps get their final symbol indexes.
bool adjust_output_relocs(final_link_state *st) {
  for (asection *o = st->output->sections; o != nullptr; o = o->next) {
    if ((o->flags & SEC_RELOC) == 0) continue;
    bool sort = st->bed->sort_relocs_p == nullptr || st->bed->sort_relocs_p(o);
    elf_section_data *esdo = elf_section_data_of(o);
    if (esdo->rel.hdr != nullptr &&
        !elf_link_adjust_relocs(st->output, o, &esdo->rel, sort, st->info))
      return false;
    if (esdo->rela.hdr != nullptr &&
        !elf_link_adjust_relocs(st->output, o, &esdo->rela, sort, st->info))
      return false;
    // Written already: the generic writer must not write them again.
    o->reloc_count = 0;
  }
  return true;
}

// Relative dynamic relocations first, the others grouped by symbol.
void sort_dynamic_relocs(final_link_state *st) {
  if (st->dynamic && st->info->combreloc && st->dynobj != nullptr)
    st->relative_count = elf_link_sort_dynamic_relocs(st->output, st->info, &st->sorted_reldyn);
}

// The output address of a linker-made dynamic section, for a tag.
bool dynamic_section_address(final_link_state *st, const char *name, zorv_vma *address) {
  asection *o = st->dynobj != nullptr ? zorv_get_linker_section(st->dynobj, name) : nullptr;
  if (o == nullptr || o->output_section == nullptr || zorv_is_abs_section(o->output_section)) {
    _zorv_error_handler(elf_msg::section_not_found, name);
    return false;
  }
  if (elf_section_data_of(o->output_section)->this_hdr.sh_type == SHT_NOTE) {
    _zorv_error_handler(elf_msg::section_made_note, name);
    zorv_set_error(zorv_error_nonrepresentable_section);
    return false;
  }
  *address = o->output_section->vma + o->output_offset;
  return true;
}

// DT_REL/DT_RELA and their sizes: over every allocated output relocation
// section of the type.
void dynamic_reloc_extent(final_link_state *st, uint32_t type, zorv_size_type *size,
                          zorv_vma *address) {
  elf_object_data *tdata = elf_tdata(st->output);
  zorv_size_type total = 0;
  zorv_vma lowest = 0;
  for (uint32_t i = 1; i < tdata->num_sections; i++) {
    Elf_Internal_Shdr *hdr = tdata->section_headers[i];
    if (hdr == nullptr || hdr->sh_type != type || (hdr->sh_flags & SHF_ALLOC) == 0) continue;
    total += hdr->sh_size;
    if (lowest == 0 || hdr->sh_addr < lowest) lowest = hdr->sh_addr;
  }
  asection *srelplt = st->htab->srelplt;
  if (st->bed->dtrel_excludes_plt && srelplt != nullptr && srelplt->output_section != nullptr) {
    // The PLT relocations are described by DT_JMPREL alone.
    total -= srelplt->size;
    if (total == 0)
      lowest = 0;
    else if (lowest == (srelplt->output_section->vma + srelplt->output_offset) *
                           zorv_octets_per_byte(st->output, srelplt))
      lowest += srelplt->size;
  }
  *size = total;
  *address = lowest;
}

// The dynamic tags whose values are only known now.
bool fill_dynamic_tags(final_link_state *st) {
  if (!st->dynamic) return true;
  elf_link_hash_table *htab = st->htab;
  zorv *output = st->output;
  zorv_link_info *info = st->info;
  const elf_class_info *s = st->bed->s;
  asection *sdyn = htab->dynamic;
  ZORV_ASSERT(sdyn != nullptr);
  if (sdyn == nullptr || sdyn->size == 0) return true;
  if (sdyn->contents == nullptr) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }

  asection *relr = htab->srelrdyn;
  bool relr_pending = relr != nullptr && relr->output_section != nullptr && relr->size != 0;
  size_t relative_count = st->relative_count;
  size_t entries = sdyn->size / s->sizeof_dyn;

  for (size_t i = 0; i < entries; i++) {
    zorv_byte *ext = sdyn->contents + i * s->sizeof_dyn;
    Elf_Internal_Dyn dyn;
    s->swap_dyn_in(output, ext, &dyn);
    size_t left = entries - i; // this entry included
    const char *name = nullptr;
    switch (dyn.d_tag) {
    case tags::null: {
      // Spare entries take the counts; the last DT_NULL always stays.
      if (relative_count != 0 && st->sorted_reldyn != nullptr) {
        uint32_t type = elf_section_data_of(st->sorted_reldyn)->this_hdr.sh_type;
        size_t needed = 2 + (relr_pending ? 3 : 0);
        if ((type == SHT_RELA || type == SHT_REL) && left >= needed) {
          dyn.d_tag = type == SHT_RELA ? tags::relacount : tags::relcount;
          dyn.d_un.d_val = relative_count;
          relative_count = 0;
          break;
        }
        relative_count = 0;
      }
      if (relr_pending) {
        if (left < 4) {
          _zorv_error_handler(elf_msg::dynamic_no_room_for_relr, output);
          zorv_set_error(zorv_error_bad_value);
          return false;
        }
        Elf_Internal_Shdr *ohdr = &elf_section_data_of(relr->output_section)->this_hdr;
        if (ohdr->sh_entsize == 0) ohdr->sh_entsize = s->arch_size / 8;
        Elf_Internal_Dyn triple[3];
        triple[0].d_tag = tags::relr;
        triple[0].d_un.d_ptr = relr->output_section->vma + relr->output_offset;
        triple[1].d_tag = tags::relrsz;
        triple[1].d_un.d_val = relr->size;
        triple[2].d_tag = tags::relrent;
        triple[2].d_un.d_val = ohdr->sh_entsize;
        for (int k = 0; k < 3; k++)
          s->swap_dyn_out(output, &triple[k], sdyn->contents + (i + size_t(k)) * s->sizeof_dyn);
        relr_pending = false;
        i += 2;
      }
      continue;
    }
    case tags::init:
    case tags::fini: {
      const char *fn = dyn.d_tag == tags::init ? info->init_function : info->fini_function;
      elf_link_hash_entry *h =
          fn != nullptr ? elf_link_hash_lookup(htab, fn, false, false, true) : nullptr;
      if (h == nullptr ||
          (h->root.type != zorv_link_hash_defined && h->root.type != zorv_link_hash_defweak))
        continue;
      asection *sec = h->root.u.def.section;
      dyn.d_un.d_ptr = sec->output_section != nullptr
                           ? h->root.u.def.value + sec->output_offset + sec->output_section->vma
                           : 0;
      break;
    }
    case tags::preinit_arraysz:
    case tags::init_arraysz:
    case tags::fini_arraysz:
    case tags::preinit_array:
    case tags::init_array:
    case tags::fini_array: {
      bool size_tag = dyn.d_tag == tags::preinit_arraysz || dyn.d_tag == tags::init_arraysz ||
                      dyn.d_tag == tags::fini_arraysz;
      name = dyn.d_tag == tags::preinit_arraysz || dyn.d_tag == tags::preinit_array
                 ? ".preinit_array"
             : dyn.d_tag == tags::init_arraysz || dyn.d_tag == tags::init_array ? ".init_array"
                                                                                : ".fini_array";
      asection *o = zorv_get_section_by_name(output, name);
      if (o == nullptr) {
        _zorv_error_handler(elf_msg::section_not_found, name);
        return false;
      }
      if (size_tag) {
        if (o->size == 0) _zorv_error_handler(elf_msg::section_zero_size, name);
        dyn.d_un.d_val = o->size;
      } else {
        dyn.d_un.d_ptr = o->vma;
      }
      break;
    }
    case tags::hash:
    case tags::gnu_hash:
    case tags::strtab:
    case tags::symtab:
    case tags::verdef:
    case tags::verneed:
    case tags::versym: {
      name = dyn.d_tag == tags::hash       ? ".hash"
             : dyn.d_tag == tags::gnu_hash ? ".gnu.hash"
             : dyn.d_tag == tags::strtab   ? ".dynstr"
             : dyn.d_tag == tags::symtab   ? ".dynsym"
             : dyn.d_tag == tags::verdef   ? ".gnu.version_d"
             : dyn.d_tag == tags::verneed  ? ".gnu.version_r"
                                           : ".gnu.version";
      if (!dynamic_section_address(st, name, &dyn.d_un.d_ptr)) return false;
      break;
    }
    case tags::rel:
    case tags::relsz:
    case tags::rela:
    case tags::relasz: {
      uint32_t type = dyn.d_tag == tags::rel || dyn.d_tag == tags::relsz ? SHT_REL : SHT_RELA;
      zorv_size_type size;
      zorv_vma address;
      dynamic_reloc_extent(st, type, &size, &address);
      if (dyn.d_tag == tags::relsz || dyn.d_tag == tags::relasz)
        dyn.d_un.d_val = size;
      else
        dyn.d_un.d_ptr = address;
      break;
    }
    default:
      continue;
    }
    s->swap_dyn_out(output, &dyn, ext);
  }
  return true;
}

// The back end completes the dynamic sections; then they are written.
bool finish_dynamic_sections(final_link_state *st) {
  zorv *dynobj = st->dynobj;
  if (dynobj == nullptr) return true;
  zorv *output = st->output;
  zorv_link_info *info = st->info;
  elf_link_hash_table *htab = st->htab;
  if (st->bed->finish_dynamic_sections != nullptr &&
      !st->bed->finish_dynamic_sections(output, info))
    return false;

  asection *sdyn = htab->dynamic;
  if (info->textrel_check != 0 && sdyn != nullptr && sdyn->size > 0 && sdyn->contents != nullptr) {
    const elf_class_info *s = st->bed->s;
    for (zorv_size_type off = 0; off + s->sizeof_dyn <= sdyn->size; off += s->sizeof_dyn) {
      Elf_Internal_Dyn dyn;
      s->swap_dyn_in(output, sdyn->contents + off, &dyn);
      if (dyn.d_tag != tags::textrel) continue;
      if (info->textrel_check == 2)
        info->callbacks->error_printf(elf_msg::readonly_segment_dynamic_relocs);
      else if (info->output_type == zorv_link_output_executable)
        info->callbacks->error_printf(elf_msg::textrel_pde);
      else if (info->output_type == zorv_link_output_shared)
        info->callbacks->error_printf(elf_msg::textrel_shared);
      else
        info->callbacks->error_printf(elf_msg::textrel_pie);
      break;
    }
  }

  for (asection *o = dynobj->sections; o != nullptr; o = o->next) {
    if ((o->flags & SEC_HAS_CONTENTS) == 0 || o->size == 0 ||
        (o->flags & SEC_LINKER_CREATED) == 0 || o->output_section == nullptr ||
        zorv_is_abs_section(o->output_section))
      continue;
    if (o == htab->stab_info.stabstr || o == htab->eh_info.header_section) continue;
    if (strcmp(o->name, ".dynstr") == 0) {
      if (htab->dynstr == nullptr) continue;
      file_ptr off = elf_section_data_of(o->output_section)->this_hdr.sh_offset;
      if (zorv_seek(output, off, SEEK_SET) != 0 || !_zorv_elf_strtab_emit(output, htab->dynstr))
        return false;
      continue;
    }
    if (o->contents == nullptr) continue;
    file_ptr off = file_ptr(o->output_offset * zorv_octets_per_byte(output, o));
    if (!zorv_set_section_contents(output, o->output_section, o->contents, off, o->size))
      return false;
  }
  return true;
}

// What is written after every input.
bool write_merged_sections(final_link_state *st) {
  zorv *output = st->output;
  zorv_link_info *info = st->info;
  elf_link_hash_table *htab = st->htab;
  if (!info->resolve_section_groups) {
    ZORV_ASSERT(zorv_link_relocatable(info));
    bool failed = false;
    zorv_map_over_sections(output, zorv_elf_set_group_contents, &failed);
    if (failed) return false;
  }
  if (htab->stab_info.stabstr != nullptr && !_zorv_write_stab_strings(output, info)) return false;
  if (!_zorv_elf_write_eh_frame_hdr(output, info)) return false;
  if (!_zorv_elf_sframe_write_output(output, info)) return false;
  if (info->callbacks->emit_ctf != nullptr) info->callbacks->emit_ctf();
  return true;
}

// The attributes section kept at the start, from the merged attributes. A failed
// write fails the link: the output would otherwise carry zeros there.
bool write_attributes(final_link_state *st) {
  if (st->attr_section == nullptr) return true;
  auto *buf = static_cast<zorv_byte *>(zorv_malloc(st->attr_size));
  if (buf == nullptr) return false;
  zorv_elf_set_obj_attr_contents(st->output, buf, st->attr_size);
  bool ok = zorv_set_section_contents(st->output, st->attr_section, buf, 0, st->attr_size);
  free(buf);
  if (!ok) _zorv_error_handler(elf_msg::attributes_write_failed, st->output, st->attr_section);
  return ok;
}

// The final link after its tables were made, in order.
bool run_final_link(final_link_state *st) {
  prepare_attributes_and_groups(st);
  if (!count_link_orders(st)) return false;
  adjust_merged_symbols(st);
  if (!compute_layout(st)) return false;
  if (!size_output_relocs(st)) return false;
  map_output(st);
  if (!start_symbol_table(st)) return false;
  if (!stage_null_and_section_symbols(st)) return false;
  locals_are_section_symbols(st);
  if (!allocate_scratch_buffers(st)) return false;
  compute_tls_size(st);
  if (!prepare_special_sections(st)) return false;
  if (!link_inputs(st)) return false;
  free_symbol_caches(st);
  if (!output_global_symbols(st, true)) return false;
  set_first_global(st);
  if (!output_dynamic_locals(st)) return false;
  if (!output_global_symbols(st, false)) return false;
  if (!write_symbols(st)) return false;
  if (!write_string_table(st)) return false;
  if (!write_import_library(st)) return false;
  if (!adjust_output_relocs(st)) return false;
  sort_dynamic_relocs(st);
  if (!fill_dynamic_tags(st)) return false;
  if (!finish_dynamic_sections(st)) return false;
  if (!write_merged_sections(st)) return false;
  elf_final_link_release(st->output, &st->flinfo);
  return write_attributes(st);
}

void free_unique_local_table(elf_final_link_info *flinfo) {
  if (flinfo->unique_local_table == nullptr) return;
  zorv_hash_table_free(flinfo->unique_local_table);
  free(flinfo->unique_local_table);
  flinfo->unique_local_table = nullptr;
}

} // namespace

zorv_hash_entry *elf_unique_local_hash_newfunc(zorv_hash_entry *entry, zorv_hash_table *table,
                                               const char *name) {
  if (entry == nullptr) {
    entry =
        static_cast<zorv_hash_entry *>(zorv_hash_allocate(table, sizeof(elf_unique_local_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = zorv_hash_newfunc(entry, table, name);
  if (entry != nullptr) {
    auto *local = reinterpret_cast<elf_unique_local_entry *>(entry);
    local->base_length = 0;
    local->next_suffix = 0;
  }
  return entry;
}

bool elf_link_adjust_merged_symbol(elf_link_hash_entry *h, void *data) {
  auto *output = static_cast<zorv *>(data);
  if (h->root.type != zorv_link_hash_defined && h->root.type != zorv_link_hash_defweak) return true;
  asection *sec = h->root.u.def.section;
  if ((sec->flags & SEC_MERGE) == 0 || sec->sec_info_type != SEC_INFO_TYPE_MERGE) return true;
  h->root.u.def.value = _zorv_merged_section_offset(
      output, &h->root.u.def.section, elf_section_data_of(sec)->sec_info, h->root.u.def.value);
  return true;
}

void elf_final_link_release(zorv *output, elf_final_link_info *flinfo) {
  if (flinfo->symbol_strtab != nullptr) _zorv_elf_strtab_free(flinfo->symbol_strtab);
  flinfo->symbol_strtab = nullptr;
  free(flinfo->contents);
  free(flinfo->ext_relocs);
  free(flinfo->int_relocs);
  free(flinfo->ext_syms);
  free(flinfo->ext_shndx);
  free(flinfo->int_syms);
  free(flinfo->index_map);
  free(flinfo->section_map);
  free(flinfo->reloc_symbol_state);
  flinfo->contents = nullptr;
  flinfo->ext_relocs = nullptr;
  flinfo->int_relocs = nullptr;
  flinfo->ext_syms = nullptr;
  flinfo->ext_shndx = nullptr;
  flinfo->int_syms = nullptr;
  flinfo->index_map = nullptr;
  flinfo->section_map = nullptr;
  flinfo->reloc_symbol_state = nullptr;
  flinfo->reloc_symbol_state_size = 0;
  if (flinfo->out_shndx != elf_out_shndx_marker()) free(flinfo->out_shndx);
  flinfo->out_shndx = nullptr;
  for (asection *o = output->sections; o != nullptr; o = o->next) {
    elf_section_data *esdo = elf_section_data_of(o);
    if (esdo == nullptr) continue;
    free(esdo->rel.hashes);
    esdo->rel.hashes = nullptr;
    free(esdo->rela.hashes);
    esdo->rela.hashes = nullptr;
  }
}

bool zorv_elf_final_link(zorv *output, zorv_link_info *info) {
  final_link_state st{};
  st.output = output;
  st.info = info;
  st.bed = get_elf_backend_data(output);
  st.flinfo.info = info;
  st.flinfo.output = output;

  if (!check_link(&st)) return false;
  if (!create_tables(&st)) {
    elf_final_link_release(output, &st.flinfo);
    free_unique_local_table(&st.flinfo);
    return false;
  }
  bool ok = run_final_link(&st);
  if (!ok) {
    free(st.htab->strtab);
    st.htab->strtab = nullptr;
    st.htab->strtab_size = 0;
    elf_final_link_release(output, &st.flinfo);
  }
  free_unique_local_table(&st.flinfo);
  return ok;
}
