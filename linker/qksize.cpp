// Section sizing and address assignment: walks the statement tree giving
// every output section its address, load address and size and every input
// section its offset, repeating while relaxation changes sizes. See qksize.h.
#include "linker/qksize.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "linker/qk.h"
#include "linker/qkfile.h"
#include "linker/qkmapping.h"
#include "linker/qkmisc.h"
#include "objfile/core/linker.h"
#include "objfile/core/reloc.h"
#include "objfile/core/targets.h"

// Lays out the output by walking one statement tree again and again. lang_size_sections hands out
// addresses and sizes, lang_do_assignments then evaluates symbols and data at the addresses found,
// and lang_relax_sections alternates the two until no relax hook asks for another round. The
// passes share state outside the tree: exp_state, the position and last section of every memory
// region, and the octet shift. lang_reset_memory_regions has to run between two sizing passes,
// because a pass carries on from whatever region positions it finds.
// strip_excluded_output_sections uses a mark-phase pass to learn which output sections stay empty
// and drops them.
uint32_t octets_per_byte_shift;
// Counts sizing passes outside the mark phase. The once-only diagnostics compare it with the pass
// they last saw: a smaller number means that a new link has started counting.
int32_t sizing_iteration;
lang_statement_union_type *data_segment_align_statement;
// Marks where find_relro_sections_1 stops. It is null until a sizing pass has evaluated the
// statement, and the search then runs to the end of its list.
lang_statement_union_type *data_segment_relro_end_statement;

namespace {

// The output section whose contents the last assignment walk was in, the
// mark that "." was assigned at top level since, and the assignment being
// evaluated: together they say which section "." belongs to.
lang_output_section_statement_type *dot_output_section;
bool dot_moved_at_top_level;
lang_statement_union_type *current_assignment;

// The sizing pass that first checked the regions: the "no memory region"
// diagnostic is given on that pass only.
int32_t first_region_check_iteration;

// The "not within region" reports made so far: layout is redone after the
// segment map is built, and the same misplaced section is reported once.
struct region_report {
  const lang_memory_region_type *region;
  const asection *section;
  // The region's position just after the section, not the section's start. If a new layout leaves
  // the region at another position, the section is reported again.
  zorv_vma address;
};
std::vector<region_report> region_reports;
int32_t region_reports_iteration;

// The sections warned about for a backwards move of ".": every sizing pass
// meets the same script, and one warning per section says it all.
std::vector<const asection *> backwards_reports;
int32_t backwards_reports_iteration;

// Tests and records in one step: the call that returns true also adds the section. It therefore
// has to stand last in a condition, after the tests that decide whether a warning is due.
bool first_backwards_report(const asection *sec) {
  // A new link counts its passes from 1 again and reports afresh.
  if (sizing_iteration < backwards_reports_iteration) backwards_reports.clear();
  backwards_reports_iteration = sizing_iteration;
  if (std::find(backwards_reports.begin(), backwards_reports.end(), sec) !=
      backwards_reports.end())
    return false;
  backwards_reports.push_back(sec);
  return true;
}

// Padding with no fill statement in force is zeros.
fill_type zero_fill = {0, {0}};

// Depends on the global shift, so lang_compute_octets_shift must have run for the section in
// question. With two octets to a unit the shift is 1 and 6 octets are 3 units; an incomplete unit
// is dropped, so 7 octets also give 3.
zorv_vma to_units(zorv_size_type octets) {
  return octets >> octets_per_byte_shift;
}
zorv_size_type to_octets(zorv_vma units) {
  return units << octets_per_byte_shift;
}

// Rounds up to a multiple of two to the given power: 0x1003 with power 4 has mask 0xf and gives
// 0x1010. Zero and negative powers leave the value alone, so callers may pass a power that was not
// set.
zorv_vma align_to_power(zorv_vma value, int power) {
  if (power <= 0) return value;
  if (power >= 64) return value; // no address can be aligned that far
  zorv_vma mask = (zorv_vma(1) << power) - 1;
  return (value + mask) & ~mask;
}

// A thread-local section without contents takes no room in the image.
bool is_tbss(const asection *sec) {
  // One comparison tests both flags: the masked value equals SEC_THREAD_LOCAL only when that flag
  // is set and SEC_HAS_CONTENTS is clear.
  return (sec->flags & (SEC_HAS_CONTENTS | SEC_THREAD_LOCAL)) == SEC_THREAD_LOCAL;
}

lang_memory_region_type *default_region() {
  return lang_memory_region_lookup("*default*", false);
}

bool is_default_region(const lang_memory_region_type *region) {
  return strcmp(region->name_list.name, "*default*") == 0;
}

bool script_declared_regions() {
  for (lang_memory_region_type *r = memory_region_list.head; r != nullptr; r = r->next)
    if (!is_default_region(r)) return true;
  return false;
}

// The first region, in declaration order, whose attributes take the section.
lang_memory_region_type *lang_memory_default(const asection *section) {
  flagword flags = section->flags;
  // Allocated sections that are neither read-only nor code count as data, so that a region asking
  // for SEC_DATA can take them. The change is made to a local copy; the section's own flags stay
  // as they are.
  if ((flags & (SEC_ALLOC | SEC_READONLY | SEC_CODE)) == SEC_ALLOC) flags |= SEC_DATA;
  // A region takes the section when they share at least one wanted flag and no refused one. A
  // region without wanted flags is therefore not chosen here, and a section that no region takes
  // goes to the default region.
  for (lang_memory_region_type *r = memory_region_list.head; r != nullptr; r = r->next)
    if ((r->flags & flags) != 0 && (r->not_flags & flags) == 0) return r;
  return default_region();
}

bool output_is_elf() {
  zorv *output = link_info.output_zorv;
  return output != nullptr && zorv_get_flavour(output) == zorv_target_elf_flavour;
}

bool output_is_coff() {
  zorv *output = link_info.output_zorv;
  return output != nullptr && zorv_get_flavour(output) == zorv_target_coff_flavour;
}

// The lookup result is kept in the statement, so the sizing walk and the assignment walk advance
// by the same size. A relocation that the output's target cannot describe ends in an internal
// error, because its size would be unknown.
const reloc_howto_type *reloc_howto(lang_reloc_statement_type *rs) {
  if (rs->howto == nullptr && link_info.output_zorv != nullptr)
    rs->howto = zorv_reloc_type_lookup(link_info.output_zorv, rs->reloc);
  if (rs->howto == nullptr) QK_INTERNAL_ERROR();
  return rs->howto;
}

// The size follows from the distance between "." and the section's start and is not summed up, so
// sec->vma must be set before the children are walked. With a start of 0x1000, "." at 0x1024 and
// one octet to a unit, the size is 0x24.
void set_section_size(asection *sec, zorv_vma dot) {
  sec->size = to_octets(dot - sec->vma);
}

// Padding at *ptr: reuses the padding statement before it (`previous`) or
// at it when either is for this section.
void insert_pad_after(lang_statement_union_type **ptr, lang_statement_union_type *previous,
                      fill_type *fill, zorv_size_type size, asection *output_section,
                      zorv_vma dot) {
  auto is_pad_for = [output_section](lang_statement_union_type *s) {
    return s != nullptr && s->header.kind == lang_padding_statement_enum &&
           s->padding_statement.output_section == output_section;
  };
  lang_statement_union_type *pad;
  // Reuse keeps repeated passes from adding a new statement each time. The walk sets an old
  // padding statement to size 0 when it passes it, and the statement after it finds it here as
  // `previous` and fills it in again. A reused one keeps the fill it was created with.
  if (is_pad_for(previous)) {
    pad = previous;
  } else if (is_pad_for(*ptr)) {
    pad = *ptr;
  } else {
    pad = reinterpret_cast<lang_statement_union_type *>(
        stat_alloc_record<lang_padding_statement_type>());
    pad->header.kind = lang_padding_statement_enum;
    pad->header.next = *ptr;
    *ptr = pad;
    pad->padding_statement.output_section = output_section;
    pad->padding_statement.fill = fill != nullptr ? fill : &zero_fill;
  }
  // `dot` is the position before the padding, so the offset marks where the padding starts while
  // the section size takes it in. With a start of 0x1000, "." at 0x1003 and 5 octets of padding,
  // the offset is 3 and the section size 8.
  pad->padding_statement.output_offset = dot - output_section->vma;
  pad->padding_statement.size = size;
  output_section->size = to_octets(dot + to_units(size) - output_section->vma);
}

void no_region_diagnostic(lang_output_section_statement_type *os, bool check_regions) {
  asection *sec = os->zorv_section;
  if (os->ignored || (sec->flags & SEC_ALLOC) == 0 || is_tbss(sec) ||
      zorv_link_relocatable(&link_info) || !check_regions)
    return;
  // The default region is a mistake only when the script declares regions of its own; with no
  // declared region every section belongs there.
  if (!is_default_region(os->region) || !script_declared_regions()) return;
  // A new link counts its passes from 1 again.
  if (first_region_check_iteration == 0 || sizing_iteration < first_region_check_iteration)
    first_region_check_iteration = sizing_iteration;
  if (sizing_iteration != first_region_check_iteration) return;
  // The setting starts at -1, so a missing region is an error unless the setting has been changed
  // to 0, which turns it into a warning.
  if (command_line.check_section_addresses != 0)
    info_stderr("%F%P: error: no memory region specified for loadable section `%s'\n", sec->name);
  else
    info_stderr("%P: warning: no memory region specified for loadable section `%s'\n", sec->name);
}

// Sizes one output-section statement; returns the dot after it.
zorv_vma size_output_section(lang_output_section_statement_type *os, zorv_vma dot, bool *relax,
                             bool check_regions) {
  // Has to come before any conversion between units and octets. A statement without a section gets
  // the architecture's own unit size.
  lang_compute_octets_shift(os->zorv_section);
  if (os->constraint == lang_constraint_disabled) return dot;

  zorv_vma newdot = dot;
  // Output sections of a relocatable COFF link all start at address 0. The expression is stored in
  // the statement, so later passes take the same path as for an address from the script.
  if (os->addr_tree == nullptr && zorv_link_relocatable(&link_info) && output_is_coff())
    os->addr_tree = exp_new_integer(0);
  if (os->addr_tree != nullptr) {
    // The expression is folded against a copy, so evaluating it cannot move the walk's own ".". A
    // result relative to a section is made absolute by adding that section's address.
    zorv_vma copy = dot;
    exp_fold_tree(os->addr_tree, os, zorv_abs_section_ptr, &copy);
    if (exp_state.result.valid) {
      newdot = exp_state.result.value;
      if (exp_state.result.section != nullptr) newdot += exp_state.result.section->vma;
    } else if (exp_state.phase != lang_mark_phase_enum) {
      // An address that cannot be computed yet is tolerated in the mark phase, where the pass just
      // finds out which sections have contents.
      info_stderr("%F%P:%pS: non constant or forward reference address expression for section "
                  "%s\n",
                  os->addr_tree, os->name);
    }
  }

  // A statement that made no section still moves "." to its address.
  asection *sec = os->zorv_section;
  if (sec == nullptr) return newdot;

  zorv_vma dotdelta = 0;
  int section_alignment = 0;
  if (output_is_coff() && (sec->flags & SEC_COFF_SHARED_LIBRARY) != 0) {
    lang_statement_union_type *first = os->children.head;
    if (first == nullptr || first->header.kind != lang_input_section_enum) {
      info_stderr("%X%P: internal error on COFF shared library section %s\n", sec->name);
    } else {
      // Such a section is not laid out from its children: it takes address and size from its first
      // child, which has to be an input section.
      asection *input = first->input_section.section;
      sec->vma = sec->lma = input->vma;
      sec->size = input->size;
    }
  } else {
    if (!zorv_is_abs_section(sec)) {
      if (os->addr_tree != nullptr) {
        // With an address from the script, only the statement's own alignment applies, not what
        // the inputs need. The script's choice would otherwise be moved without being asked.
        section_alignment = exp_get_power(os->section_alignment, os, "section alignment");
      } else {
        // place_input_section may raise this power while the children are walked, which happens
        // after this point. A start address found in one pass can therefore move in the next.
        section_alignment = static_cast<int>(sec->alignment_power);
        if (os->region == nullptr ||
            ((sec->flags & (SEC_ALLOC | SEC_LOAD)) != 0 && is_default_region(os->region)))
          os->region = lang_memory_default(sec);
        no_region_diagnostic(os, check_regions);
        // The start comes from the region's own position and not from ".", so statements that
        // alternate between two regions still fill each region without gaps.
        newdot = os->region->current;
      }
    }

    zorv_vma unaligned = newdot;
    newdot = align_to_power(newdot, section_alignment);
    // The padding that alignment put before the section: a start of 0x1004 aligned to 16 becomes
    // 0x1010 and leaves 0xc here. A load address that must follow the input alignment gets the
    // same amount added.
    dotdelta = newdot - unaligned;
    if (exp_state.phase != lang_mark_phase_enum &&
        (config.warn_section_align || os->addr_tree != nullptr)) {
      // The first pass has no earlier layout to compare with, so any padding counts. Later passes
      // compare with the previous address and accept moves by whole multiples of the alignment:
      // with alignment 16 a move of 0x20 is silent and one of 0x18 is reported.
      bool first_pass = sizing_iteration <= 1;
      zorv_vma moved = newdot - sec->vma;
      zorv_vma align = section_alignment > 0 && section_alignment < 64
                           ? zorv_vma(1) << section_alignment
                           : zorv_vma(1);
      if (first_pass ? dotdelta != 0 : (moved != 0 && moved % align != 0))
        info_stderr("%P: warning: start of section %s changed by %ld\n", sec->name,
                    static_cast<int64_t>(dotdelta));
    }
    // The constant sections are shared objects and do not belong to this output, so their
    // addresses must not be written.
    if (!zorv_is_const_section(sec)) {
      // The load address starts out equal to the run address. It keeps that value when none of the
      // cases further down chooses another one.
      sec->vma = sec->lma = newdot;
      // Only an address the script gave counts as chosen: a section that is
      // not allocated and merely follows "." is written with address 0.
      sec->user_set_vma = os->addr_tree != nullptr || (sec->flags & SEC_ALLOC) != 0;
      sec->output_offset = 0;
    }

    // The returned position is not needed: statements that take up room update the section's size
    // as they go, and the end is worked out from that size below.
    lang_size_sections_1(&os->children.head, os, os->fill, newdot, relax, check_regions);
    os->processed_vma = 1;
    // The shift is a single global. Computing it again makes the conversions below use this
    // section's unit size, whatever the walk over the children left there.
    lang_compute_octets_shift(sec);

    if (zorv_is_abs_section(sec) || os->ignored) {
      if (sec->size != 0) qk_internal_error("qklang", 6064);
    } else {
      newdot = sec->vma;
      // Rounds the end address, not the size, up to a multiple of the block: an end of 0x1234 with
      // block 0x200 becomes 0x1400. A block value of 0 acts as 1. Near the top of the address
      // space the sum can wrap, and the comparison then keeps the unrounded size.
      uint32_t block = os->block_value != 0 ? os->block_value : 1;
      zorv_vma end = newdot + to_units(sec->size);
      zorv_vma rounded = (end + block - 1) / block * block;
      if (rounded >= end) sec->size = to_octets(rounded - sec->vma);
    }
  }

  // The shared absolute section has no load address or place in a region.
  if (zorv_is_const_section(sec)) return newdot;

  lang_memory_region_type *r = os->region != nullptr ? os->region : default_region();

  // The load address.
  if (os->load_base != nullptr) {
    sec->lma = exp_get_abs_int(os->load_base, 0, "load base");
  } else if (os->lma_region != nullptr) {
    zorv_vma lma = os->lma_region->current;
    if (os->align_lma_with_input) {
      // Run and load address get the same padding: if the run address moved by 0xc, a load
      // position of 0x8004 becomes 0x8010.
      lma += dotdelta;
    } else if (os->lma_region != os->region) {
      // Another region packs the load images: only the statement's own
      // ALIGN() spaces them, not what its inputs need at run time.
      int power = exp_get_power(os->section_alignment, os, "section alignment");
      if (power > 0) lma = align_to_power(lma, power);
    }
    sec->lma = lma;
  } else if ((sec->flags & SEC_ALLOC) != 0 && r->last_os != nullptr &&
             r->last_os->zorv_section != nullptr) {
    // Without a load address of its own, a section keeps the distance between run and load address
    // of the region's last section. If that one runs at 0x1000 and loads at 0x8000, a section
    // running at 0x1200 loads at 0x8200.
    asection *last = r->last_os->zorv_section;
    zorv_vma size_units = to_units(sec->size);
    // A section that ends at or before the start of the last one means that "." went backwards.
    // The distance is then not carried over and the load address stays equal to the run address.
    bool wholly_before =
        sec->vma + size_units <= last->vma && sec->vma < last->vma && sec->size != 0;
    if (!wholly_before) {
      // Overlay members share run addresses, so keeping the distance would load them on top of
      // each other. They are put one after another instead: after a member loaded at 0x8000 with
      // size 0x100 the next one goes to 0x8100.
      zorv_vma lma = os->sectype == overlay_section ? last->lma + to_units(last->size)
                                                    : last->lma + (sec->vma - last->vma);
      // The alignment the run address got: a section placed at an address
      // of the script's choosing loads there too, whatever its inputs need.
      sec->lma = align_to_power(lma, section_alignment);
    } else if (last->vma != last->lma && first_backwards_report(sec)) {
      info_stderr("%P: warning: dot moved backwards before `%s'\n", sec->name);
    }
  }
  os->processed_lma = 1;

  // Later sections without a load address keep this one's LMA-VMA distance.
  bool counts = (sec->flags & SEC_ALLOC) != 0 && !is_tbss(sec) &&
                (sec->size != 0 || (r->last_os == nullptr && sec->vma != sec->lma) ||
                 (r->last_os != nullptr && r->last_os->zorv_section != nullptr &&
                  newdot >= r->last_os->zorv_section->vma));
  // The first overlay member is recorded even when it is empty, because the members after it take
  // their load address from last_os. A relocatable link records nothing, so its sections load
  // where they run unless the script says otherwise.
  if ((counts || os->sectype == first_overlay_section) && os->lma_region == nullptr &&
      !zorv_link_relocatable(&link_info))
    r->last_os = os;

  // Returning here also skips the region update below, so a section that is not allocated uses up
  // no memory.
  if (!lang_section_advances_dot(sec)) return dot;
  // A removed section still moves "." to the address the script gave it,
  // as a statement that made no section does.
  if (os->ignored) return os->addr_tree != nullptr ? sec->vma : dot;

  dot = newdot;
  // In a final link the next section starts at the same address as a thread-local section without
  // contents. A relocatable link has no image yet and counts its size like any other.
  if (!(is_tbss(sec) && !zorv_link_relocatable(&link_info))) dot += to_units(sec->size);
  // This tree gets "." itself and not a copy, because its purpose is to move it. It must run
  // before the region takes over the position.
  if (os->update_dot_tree != nullptr)
    exp_fold_tree(os->update_dot_tree, os, zorv_abs_section_ptr, &dot);

  // The region moves on to the end of this section, which is where the next section placed in it
  // starts. The check afterwards looks at that end, so it has to follow the update.
  if (os->region != nullptr && (sec->flags & (SEC_ALLOC | SEC_LOAD)) != 0) {
    os->region->current = dot;
    if (check_regions) os_region_check(os, os->region, os->addr_tree, sec->vma);
  }
  // When load and run region are the same, the position was already advanced above and must not be
  // advanced twice. The null tree in the check selects the "will not fit" message, since the
  // script chose no run address for this position.
  if (os->lma_region != nullptr && os->lma_region != os->region &&
      ((sec->flags & SEC_LOAD) != 0 || os->align_lma_with_input)) {
    os->lma_region->current = sec->lma + to_units(sec->size);
    if (check_regions) os_region_check(os, os->lma_region, nullptr, sec->lma);
  }
  return dot;
}

// Takes statement `s`, held by `link`, out of `list`.
void unlink_statement(lang_statement_list_type *list, lang_statement_union_type **link,
                      lang_statement_union_type *s) {
  *link = s->header.next;
  // If the statement was the last one, the tail points at its `next` field. Without moving the
  // tail back, a later append would hang new statements onto the removed one.
  if (list->tail == &s->header.next) list->tail = link;
}

// Whether a sizing pass may put an input section here; false when it
// was taken out of this list.
bool place_input_section(lang_statement_list_type *list, lang_statement_union_type **link,
                         lang_statement_union_type *previous,
                         lang_output_section_statement_type *os, fill_type *fill, zorv_vma *dotp,
                         bool *relax) {
  lang_statement_union_type *s = *link;
  asection *i = s->input_section.section;
  asection *o = os->zorv_section;
  // The caller's position is written back on two paths only, when the section was placed or when
  // it did not fit. The other exits leave "." where it was.
  zorv_vma dot = *dotp;

  // The relax hook may change the section's size, so it runs before alignment and placement use
  // that size. A null `relax` asks for a layout without relaxation; otherwise the flag tells
  // lang_relax_sections to go round once more.
  if (relax != nullptr && i->owner != nullptr && i->owner->target->relax_section != nullptr) {
    bool again = false;
    if (!i->owner->target->relax_section(i->owner, i, &link_info, &again))
      info_stderr("%F%P: can't relax section: %E\n");
    if (again) *relax = true;
  }

  // Another output section has already taken this input section, so this entry for it is dropped
  // from the tree.
  if (link_info.non_contiguous_regions && i->already_assigned != nullptr &&
      i->already_assigned != o) {
    unlink_statement(list, link, s);
    return false;
  }

  if (o == nullptr) return true;
  if (i->sec_info_type == SEC_INFO_TYPE_JUST_SYMS) {
    // The section contributes symbols and no contents. The offset is chosen so that output address
    // plus offset gives back the address it already has, and no room is used.
    i->output_offset = i->vma - o->vma;
    return true;
  }
  if ((i->flags & SEC_EXCLUDE) != 0 || os->ignored) {
    // Left-out sections get a valid offset at the current position but neither room nor padding,
    // so the sections after them are laid out as if they were absent.
    i->output_offset = dot - o->vma;
    return true;
  }

  if (os->subsection_alignment != nullptr) {
    // This replaces the input's own alignment, downwards as well as upwards. A negative power
    // means that there is no usable value and leaves it alone; 63 is the largest power a 64-bit
    // address can be aligned to.
    int power = exp_get_power(os->subsection_alignment, os, "subsection alignment");
    if (power >= 0) i->alignment_power = static_cast<uint32_t>(std::min(power, 63));
  }
  // The output section must be aligned at least as strictly as its strictest input, or an aligned
  // offset would not give an aligned address.
  if (o->alignment_power < i->alignment_power) o->alignment_power = i->alignment_power;

  // An address of 0x1003 with power 3 becomes 0x1008, and a padding statement of 5 units goes in
  // front of the section.
  zorv_vma aligned = align_to_power(dot, static_cast<int>(i->alignment_power));
  if (aligned != dot) {
    insert_pad_after(link, previous, fill, to_octets(aligned - dot), o, dot);
    dot = aligned;
  }

  lang_memory_region_type *region = os->region;
  // Compares the end of the section with the end of the region: in a region of 0x1000 units from
  // 0x2000, a section of 0x200 units at 0x2f00 would end at 0x3100, beyond 0x3000, and is handed
  // on.
  if (link_info.non_contiguous_regions && region != nullptr &&
      region->origin + region->length < dot + to_units(i->size)) {
    if ((i->flags & SEC_LINKER_CREATED) != 0)
      info_stderr("%F%P: Output section `%pA' not large enough for the linker-created stubs "
                  "section `%pA'.\n",
                  o, i);
    if (i->rawsize != 0 && i->rawsize != i->size)
      info_stderr("%F%P: Relaxation not supported with --enable-non-contiguous-regions "
                  "(section `%pA' would overflow `%pA' after it changed size).\n",
                  i, o);
    // A later statement of another output section takes it; the padding
    // made for it stays and shrinks to nothing on the next pass.
    i->output_section = nullptr;
    *dotp = region->origin + region->length;
    // Padding may have been inserted between `link` and the statement a few lines up, so the link
    // that now holds the statement has to be looked for before it can be taken out.
    lang_statement_union_type **at = link;
    while (*at != s)
      at = &(*at)->header.next;
    unlink_statement(list, at, s);
    return false;
  }

  i->output_offset = dot - o->vma;
  dot += to_units(i->size);
  set_section_size(o, dot);
  // The section may have been offered to earlier statements whose regions
  // it did not fit: it belongs where it was placed.
  if (link_info.non_contiguous_regions) {
    i->already_assigned = o;
    i->output_section = o;
  }
  *dotp = dot;
  return true;
}

// "." after an output-section statement that made no section or whose
// section was removed: its address when the script gave one, as sizing
// placed what follows.
zorv_vma removed_section_dot(lang_output_section_statement_type *os, zorv_vma dot) {
  if (os->addr_tree == nullptr || os->constraint == lang_constraint_disabled) return dot;
  // Sizing has stored the aligned address even for a removed section, so it is used as it is. Only
  // a statement without a section has to evaluate its expression again, and if that fails "."
  // stays put.
  if (os->zorv_section != nullptr) return os->zorv_section->vma;
  zorv_vma copy = dot;
  exp_fold_tree(os->addr_tree, os, zorv_abs_section_ptr, &copy);
  if (!exp_state.result.valid) return dot;
  zorv_vma address = exp_state.result.value;
  if (exp_state.result.section != nullptr) address += exp_state.result.section->vma;
  return address;
}

// Evaluates the value of a data statement.
void do_data_assignment(lang_data_statement_type *d, lang_output_section_statement_type *os,
                        zorv_vma dot) {
  // Folds against the by-value `dot`, so the caller's position is not touched. A value that cannot
  // be computed is an error in the final phase alone, since earlier walks may meet symbols that
  // are not defined yet.
  exp_fold_tree(d->exp, os, zorv_abs_section_ptr, &dot);
  if (exp_state.result.valid) {
    d->value = exp_state.result.value;
    if (exp_state.result.section != nullptr) d->value += exp_state.result.section->vma;
  } else if (exp_state.phase == lang_final_phase_enum) {
    info_stderr("%F%P: invalid data statement\n");
  }
}

// Walks statements from `s` until the end of the RELRO part; true once it
// was reached.
bool find_relro_sections_1(lang_statement_union_type *s, bool *found) {
  // The two results mean different things. Returning true says that the end mark was met and makes
  // the enclosing lists stop too; *found says that a section with contents came before it. Once
  // *found is set the outer loops end through their condition.
  for (; s != nullptr && !*found; s = s->header.next) {
    if (s == data_segment_relro_end_statement) return true;
    switch (s->header.kind) {
    case lang_wild_statement_enum:
      for (lang_statement_union_type *c = s->wild_statement.children.head; c != nullptr;
           c = c->header.next) {
        if (c->header.kind != lang_input_section_enum) continue;
        asection *i = c->input_section.section;
        asection *o = i->output_section;
        // Counts only sections that really occupy the image: assigned to this output, not
        // excluded, allocated, not empty and not thread-local without contents.
        if (o != nullptr && o->owner == link_info.output_zorv && (o->flags & SEC_EXCLUDE) == 0 &&
            (i->flags & SEC_ALLOC) != 0 && !is_tbss(i) && i->size != 0)
          *found = true;
      }
      break;
    case lang_group_statement_enum:
      if (find_relro_sections_1(s->group_statement.children.head, found)) return true;
      break;
    case lang_output_section_statement_enum:
      if (find_relro_sections_1(s->output_section_statement.children.head, found)) return true;
      break;
    case lang_constructors_statement_enum:
      if (find_relro_sections_1(constructor_list.head, found)) return true;
      break;
    default:
      break;
    }
  }
  return false;
}

// Moves the RELRO sections so that the RELRO part ends on a RELRO page
// boundary; returns that boundary.
zorv_vma size_relro_segment_1() {
  data_segment_record &seg = exp_state.dataseg;
  // A page size of 0 acts as 1, which makes the rounding below leave the end unchanged. With a
  // page of 0x1000 an end of 0x3e10 is rounded to 0x4000.
  zorv_vma page = seg.relropagesize != 0 ? seg.relropagesize : 1;
  zorv_vma relro_end = (seg.relro_end + page - 1) / page * page;
  zorv_vma desired_end = relro_end - seg.relro_offset;
  zorv_vma limit = seg.relro_end - seg.relro_offset;

  zorv *output = link_info.output_zorv;
  // Works from the last section backwards and gives each the highest aligned start that still lets
  // it end where the following one begins. Under an end of 0x4000, a section of size 0x230 aligned
  // to 16 starts at 0x3dd0. The final `desired_end` is the new start of the segment.
  for (asection *sec = output != nullptr ? output->section_last : nullptr; sec != nullptr;
       sec = sec->prev) {
    if ((sec->flags & SEC_ALLOC) == 0 || sec->vma < seg.base || sec->vma >= limit) continue;
    zorv_vma end = is_tbss(sec) ? sec->vma : sec->vma + to_units(sec->size);
    zorv_vma start = desired_end - (end - sec->vma);
    if (sec->alignment_power > 0 && sec->alignment_power < 64)
      start &= ~((zorv_vma(1) << sec->alignment_power) - 1);
    desired_end = start;
  }

  // No section address is changed here. The new phase and base stay in exp_state.dataseg for the
  // sizing pass that lang_size_sections runs next.
  seg.phase = exp_seg_relro_adjust;
  // The part may only be pushed upwards to reach the boundary; a start below the first layout's
  // base would run into what comes before it.
  if (desired_end < seg.base) qk_internal_error("qklang", 6576);
  seg.base = desired_end;
  return relro_end;
}

// Whether a page of memory can be saved by starting the data segment on
// the page the text ends on.
bool size_segment() {
  data_segment_record &seg = exp_state.dataseg;
  zorv_vma page = seg.commonpagesize;
  if (page != 0 && (page & (page - 1)) == 0) {
    // `first` is the room from the base to the end of its page and `last` the part used of the
    // final page. With page 0x1000, base 0x1f00 and end 0x3080 they are 0x100 and 0x80; together
    // they fit in one page, so another start saves a page.
    zorv_vma first = (0 - seg.base) & (page - 1);
    zorv_vma last = seg.end & (page - 1);
    if (first != 0 && last != 0 && (seg.base & ~(page - 1)) != (seg.end & ~(page - 1)) &&
        first + last <= page) {
      seg.phase = exp_seg_adjust;
      return true;
    }
  }
  seg.phase = exp_seg_done;
  return false;
}

void record_relro() {
  // Called after the last pass of lang_size_sections, so that the bounds match the final layout
  // and not the first attempt.
  if (link_info.relro && exp_state.dataseg.relro_end != 0) {
    link_info.relro_start = exp_state.dataseg.base;
    link_info.relro_end = exp_state.dataseg.relro_end;
  }
}

// The statement tree the data-segment statements were found in: the
// object-only pass reads the scripts again into a new tree.
lang_input_statement_type *data_segment_tree;

// Remembers the statement that used DATA_SEGMENT_ALIGN or _RELRO_END;
// one tree has one of each.
void record_data_segment_statement(lang_statement_union_type **slot, lang_statement_union_type *s) {
  if (data_segment_tree != first_input_statement) {
    data_segment_align_statement = nullptr;
    data_segment_relro_end_statement = nullptr;
    data_segment_tree = first_input_statement;
  }
  // Every pass meets the same statement again, which is accepted. A second, different statement in
  // one tree is not, as there is one slot for each kind.
  if (*slot != nullptr && *slot != s) QK_INTERNAL_ERROR();
  *slot = s;
}

// Fetches the input sections of a statement list a few statements ahead of
// a sizing walk over it: each lies in the memory of its own file, and every
// pass reads most of every one of them. Statements are never freed, so
// looking ahead stays harmless when the walk changes the list.
class input_sections_ahead {
public:
  explicit input_sections_ahead(lang_statement_union_type *first) : ahead_(first) {
    // Starts a few statements ahead. The walk then calls step() once per statement, which keeps
    // that lead until the list ends.
    for (int i = 0; i < distance; i++)
      step();
  }
  // Fetches the next statement's section and moves on.
  void step() {
    if (ahead_ == nullptr) return;
    if (ahead_->header.kind == lang_input_section_enum) {
      const char *sec = reinterpret_cast<const char *>(ahead_->input_section.section);
      if (sec != nullptr)
        for (size_t at = 0; at < sizeof(asection); at += 64)
          __builtin_prefetch(sec + at);
    }
    ahead_ = ahead_->header.next;
  }

private:
  static constexpr int distance = 4;
  lang_statement_union_type *ahead_;
};

zorv_vma statement_data_units(int32_t type) {
  // No data statement may take less than one addressable unit. With two octets to a unit a single
  // byte would come out as 0 units and "." would not move; it is raised to 2 octets, which is 1
  // unit.
  zorv_size_type size = lang_data_statement_size(type);
  if (size < to_octets(1)) size = to_octets(1);
  return to_units(size);
}

} // namespace

// Sizes are in octets, whatever the addressing unit. A result of 0 stands for an unknown type, on
// which both tree walks abort.
zorv_size_type lang_data_statement_size(int32_t type) {
  switch (type) {
  case lang_data_quad:
  case lang_data_squad:
    return 8;
  case lang_data_long:
    return 4;
  case lang_data_short:
    return 2;
  case lang_data_byte:
    return 1;
  default:
    return 0;
  }
}

uint32_t lang_compute_octets_shift(const asection *section) {
  // ELF sections with this flag are counted in single octets even on an architecture with wider
  // units, so the shift depends on the section and must be set again when moving to another one.
  if (section != nullptr && output_is_elf() && (section->flags & SEC_ELF_OCTETS) != 0) {
    octets_per_byte_shift = 0;
    return 0;
  }
  unsigned int opb = zorv_arch_mach_octets_per_byte(output_architecture, output_machine);
  // Conversions are done by shifting, which works for powers of two only. Four octets to a unit
  // give a shift of 2.
  if (opb == 0 || (opb & (opb - 1)) != 0) qk_internal_error("qklang", 3570);
  uint32_t shift = 0;
  while ((1u << shift) < opb)
    ++shift;
  octets_per_byte_shift = shift;
  return shift;
}

zorv_vma lang_size_sections_1(lang_statement_union_type **prev,
                              lang_output_section_statement_type *os, fill_type *fill, zorv_vma dot,
                              bool *relax, bool check_regions) {
  // Every list is walked from its head, so `prev` is the list itself.
  auto *list = reinterpret_cast<lang_statement_list_type *>(prev);
  // The statement passed last. insert_pad_after looks at it to find the padding that an earlier
  // pass left in front of the current statement.
  lang_statement_union_type *previous = nullptr;
  input_sections_ahead ahead(*prev);
  // Walks by the address of the link and not by the statement, so that padding can be inserted and
  // sections taken out at the current place.
  for (lang_statement_union_type **link = prev; *link != nullptr;) {
    lang_statement_union_type *s = *link;
    ahead.step();
    switch (s->header.kind) {
    case lang_output_section_statement_enum:
      dot = size_output_section(&s->output_section_statement, dot, relax, check_regions);
      break;

    case lang_assignment_statement_enum: {
      zorv_vma newdot = dot;
      // Cleared before folding and again afterwards, so that a mark found in between can only come
      // from this statement.
      exp_state.dataseg.relro = exp_seg_relro_none;
      exp_fold_tree(s->assignment_statement.exp, os, os->zorv_section, &newdot);
      if (exp_state.dataseg.relro == exp_seg_relro_start)
        record_data_segment_statement(&data_segment_align_statement, s);
      else if (exp_state.dataseg.relro == exp_seg_relro_end)
        record_data_segment_statement(&data_segment_relro_end_statement, s);
      exp_state.dataseg.relro = exp_seg_relro_none;

      exp_node_type *tree = s->assignment_statement.exp;
      // Assertions have no destination, so the node class is tested first. Setting any symbol
      // other than "." keeps strip_excluded_output_sections from marking the statement as ignored.
      if (tree->node_class != exp_assert && strcmp(tree->u.assign.dst, ".") != 0)
        os->update_dot = 1;

      if (!os->ignored) {
        // At top level "." is the default region's position. Sections placed there start from the
        // region and not from `dot`, so without this they would miss the move.
        if (os == abs_output_section) {
          default_region()->current = newdot;
        } else if (newdot != dot && os->zorv_section != nullptr) {
          // The pad goes before the assignment: "." moved to get there.
          insert_pad_after(link, previous, fill, to_octets(newdot - dot), os->zorv_section, dot);
          // Moving "." inside a section reserves memory and so makes it allocated, unless its type
          // says otherwise. A NOLOAD section is still allocated in ELF output.
          bool noalloc =
              os->sectype == noalloc_section || (os->sectype == noload_section && !output_is_elf());
          if (!noalloc) os->zorv_section->flags |= SEC_ALLOC;
          // A new pad now sits at *link; step past it to the assignment.
          if (*link != s) {
            previous = *link;
            link = &(*link)->header.next;
          }
        }
      }
      dot = newdot;
      break;
    }

    case lang_data_statement_enum: {
      lang_data_statement_type *d = &s->data_statement;
      asection *o = os->zorv_section;
      if (o == nullptr) break;
      d->output_offset = dot - o->vma;
      d->output_section = o;
      zorv_vma copy = dot;
      exp_fold_tree(d->exp, os, zorv_abs_section_ptr, &copy);
      if (lang_data_statement_size(d->type) == 0)
        qk_internal_abort(QK_SOURCE_MODULE, __LINE__,
                          "zorv_vma lang_size_sections_1(lang_statement_union_type **, "
                          "lang_output_section_statement_type *, fill_type *, zorv_vma, _Bool *, "
                          "_Bool)");
      dot += statement_data_units(d->type);
      set_section_size(o, dot);
      break;
    }

    case lang_fill_statement_enum:
      s->fill_statement.output_section = os->zorv_section;
      // Applies to the statements that follow and to lists nested in them. Since the fill is
      // passed by value, a change made inside a nested list ends with that list.
      fill = s->fill_statement.fill;
      break;

    case lang_group_statement_enum:
      dot = lang_size_sections_1(&s->group_statement.children.head, os, fill, dot, relax,
                                 check_regions);
      break;

    case lang_wild_statement_enum:
      dot = lang_size_sections_1(&s->wild_statement.children.head, os, fill, dot, relax,
                                 check_regions);
      break;

    case lang_input_section_enum:
      // On false the statement is gone and *link already holds the one after it, so the loop goes
      // on without moving `link` or `previous`.
      if (!place_input_section(list, link, previous, os, fill, &dot, relax)) continue;
      // Alignment padding may have been put in front of the section.
      while (*link != s) {
        previous = *link;
        link = &(*link)->header.next;
      }
      break;

    case lang_padding_statement_enum:
      // Padding is worked out anew in every pass. It stays at 0 unless the next statement needs
      // some, in which case that statement finds this one as `previous`.
      s->padding_statement.size = 0;
      if (os->zorv_section != nullptr)
        s->padding_statement.output_offset = dot - os->zorv_section->vma;
      break;

    case lang_reloc_statement_enum: {
      asection *o = os->zorv_section;
      if (o == nullptr) break;
      s->reloc_statement.output_offset = dot - o->vma;
      s->reloc_statement.output_section = o;
      dot += to_units(reloc_howto(&s->reloc_statement)->size);
      set_section_size(o, dot);
      break;
    }

    case lang_constructors_statement_enum:
      dot = lang_size_sections_1(&constructor_list.head, os, fill, dot, relax, check_regions);
      break;

    case lang_object_symbols_statement_enum:
      link_info.create_object_symbols_section = os->zorv_section;
      // The section may have no contents yet; the flag keeps strip_excluded_output_sections from
      // dropping it.
      if (os->zorv_section != nullptr) os->zorv_section->flags |= SEC_KEEP;
      break;

    case lang_address_statement_enum:
    case lang_input_statement_enum:
    case lang_insert_statement_enum:
    case lang_output_statement_enum:
    case lang_target_statement_enum:
      break;

    default:
      qk_internal_error("qklang", 6415);
    }
    previous = s;
    link = &s->header.next;
  }
  return dot;
}

void one_lang_size_sections_pass(bool *relax, bool check_regions) {
  ++statement_iteration;
  // The mark pass is not counted, so diagnostics tied to the first sizing pass still appear in the
  // first real one.
  if (exp_state.phase != lang_mark_phase_enum) ++sizing_iteration;
  lang_size_sections_1(&root_statement_list.head, abs_output_section, nullptr, 0, relax,
                       check_regions);
}

// Makes up to three passes. The first needs region positions and section sizes as
// lang_reset_memory_regions leaves them; the passes added here do their own reset.
void lang_size_sections(bool *relax, bool check_regions) {
  exp_state.phase = lang_allocating_phase_enum;
  exp_state.dataseg.phase = exp_seg_none;
  one_lang_size_sections_pass(relax, check_regions);

  data_segment_record &seg = exp_state.dataseg;
  // Without a complete data segment in the script there is nothing to adjust and the first pass
  // stands.
  if (seg.phase != exp_seg_end_seen) {
    seg.phase = exp_seg_done;
    return;
  }

  bool again = false;
  if (link_info.relro && seg.relro_end != 0) {
    // The first base is remembered because moving the sections can change padding that depends on
    // addresses. If the second pass then ends beyond the intended boundary, a third one goes back
    // to this base.
    zorv_vma initial_base = seg.base;
    zorv_vma relro_end = size_relro_segment_1();
    lang_reset_memory_regions();
    one_lang_size_sections_pass(relax, check_regions);
    if (seg.relro_end > relro_end) {
      // Padding from the script grew the RELRO part: lay out as first sized.
      seg.base = initial_base;
      again = true;
    }
  } else {
    again = size_segment();
  }
  if (again) {
    lang_reset_memory_regions();
    one_lang_size_sections_pass(relax, check_regions);
  }
  record_relro();
}

void lang_reset_memory_regions() {
  for (lang_memory_region_type *r = memory_region_list.head; r != nullptr; r = r->next) {
    r->current = r->origin;
    r->last_os = nullptr;
  }
  for (lang_output_section_statement_type *os = output_section_chain.head; os != nullptr;
       os = os->next_os) {
    os->processed_vma = 0;
    os->processed_lma = 0;
  }
  zorv *output = link_info.output_zorv;
  if (output == nullptr) return;
  for (asection *sec = output->sections; sec != nullptr; sec = sec->next) {
    // The size has to be saved before it is cleared, because strip_excluded_output_sections reads
    // it here to see which sections came out empty. Two resets without a pass in between would
    // lose it.
    sec->rawsize = sec->size;
    sec->size = 0;
  }
}

void lang_do_assignments(exp_phase phase) {
  exp_state.phase = phase;
  // section_for_dot reads these three, so they are cleared before each walk; otherwise it would
  // answer from the previous one.
  dot_output_section = nullptr;
  dot_moved_at_top_level = false;
  current_assignment = nullptr;
  ++statement_iteration;
  bool found_end = false;
  lang_do_assignments_1(root_statement_list.head, abs_output_section, nullptr, 0, &found_end);
}

bool lang_section_advances_dot(const asection *section) {
  // Known not to be allocated: it has contents and no ALLOC. A statement that
  // received nothing has no flags to go by, and keeps moving "." as the
  // script says.
  return (section->flags & (SEC_ALLOC | SEC_HAS_CONTENTS)) != SEC_HAS_CONTENTS;
}

// Must advance "." in step with lang_size_sections_1, reading the stored sizes where that one
// worked them out. A kind of statement that moved "." differently here would give symbols
// addresses that do not match the layout.
zorv_vma lang_do_assignments_1(lang_statement_union_type *s, lang_output_section_statement_type *os,
                               fill_type *fill, zorv_vma dot, bool *found_end) {
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.kind) {
    case lang_assignment_statement_enum: {
      current_assignment = s;
      exp_node_type *tree = s->assignment_statement.exp;
      if (tree->node_class != exp_assert) {
        const char *dst = tree->u.assign.dst;
        if (os == abs_output_section && strcmp(dst, ".") == 0) dot_moved_at_top_level = true;
        // Leading underscores are skipped, so "end", "_end" and "__end" all count. Output sections
        // met from then on are marked as lying after the end.
        while (*dst == '_')
          ++dst;
        if (strcmp(dst, "end") == 0) *found_end = true;
      }
      asection *section = os->zorv_section != nullptr ? os->zorv_section : zorv_und_section_ptr;
      exp_fold_tree(tree, os, section, &dot);
      break;
    }

    case lang_data_statement_enum:
      do_data_assignment(&s->data_statement, os, dot);
      if (lang_data_statement_size(s->data_statement.type) == 0)
        qk_internal_abort(QK_SOURCE_MODULE, __LINE__,
                          "zorv_vma lang_do_assignments_1(lang_statement_union_type *, "
                          "lang_output_section_statement_type *, fill_type *, zorv_vma, _Bool *)");
      dot += statement_data_units(s->data_statement.type);
      break;

    case lang_fill_statement_enum:
      fill = s->fill_statement.fill;
      break;

    case lang_group_statement_enum:
      dot = lang_do_assignments_1(s->group_statement.children.head, os, fill, dot, found_end);
      break;

    case lang_wild_statement_enum:
      dot = lang_do_assignments_1(s->wild_statement.children.head, os, fill, dot, found_end);
      break;

    case lang_input_section_enum: {
      asection *i = s->input_section.section;
      // Excluded sections were given no room during sizing and must not move "." here either.
      if ((i->flags & SEC_EXCLUDE) == 0) dot += to_units(i->size);
      break;
    }

    case lang_padding_statement_enum:
      dot += to_units(s->padding_statement.size);
      break;

    case lang_output_section_statement_enum: {
      lang_output_section_statement_type *child = &s->output_section_statement;
      child->after_end = *found_end;
      lang_compute_octets_shift(child->zorv_section);
      asection *sec = child->zorv_section;
      zorv_vma newdot = dot;
      if (sec != nullptr) {
        if (!child->ignored && (sec->flags & SEC_ALLOC) != 0) {
          dot_output_section = child;
          dot_moved_at_top_level = false;
        }
        newdot = sec->vma;
      }
      // The position returned by the children is dropped. What follows is placed from the
      // section's address and final size, which include the rounding to a block that the children
      // know nothing about.
      lang_do_assignments_1(child->children.head, child, child->fill, newdot, found_end);
      if (sec != nullptr && !lang_section_advances_dot(sec)) {
        // "." stays where it was.
      } else if (sec != nullptr && !child->ignored) {
        lang_compute_octets_shift(sec);
        dot = sec->vma;
        if (!(is_tbss(sec) && !zorv_link_relocatable(&link_info))) dot += to_units(sec->size);
        if (child->update_dot_tree != nullptr)
          exp_fold_tree(child->update_dot_tree, child, zorv_abs_section_ptr, &dot);
      } else {
        dot = removed_section_dot(child, dot);
      }
      break;
    }

    case lang_reloc_statement_enum: {
      lang_reloc_statement_type *rs = &s->reloc_statement;
      // The addend may refer to ".", but evaluating it must not move it; the relocation's own size
      // does that below.
      zorv_vma copy = dot;
      exp_fold_tree(rs->addend_exp, os, zorv_abs_section_ptr, &copy);
      if (exp_state.result.valid)
        rs->addend_value = exp_state.result.value;
      else if (exp_state.phase == lang_final_phase_enum)
        info_stderr("%F%P: invalid reloc statement\n");
      dot += to_units(reloc_howto(rs)->size);
      break;
    }

    case lang_constructors_statement_enum:
      dot = lang_do_assignments_1(constructor_list.head, os, fill, dot, found_end);
      break;

    case lang_address_statement_enum:
    case lang_input_statement_enum:
    case lang_insert_statement_enum:
    case lang_output_statement_enum:
    case lang_target_statement_enum:
    case lang_object_symbols_statement_enum:
      break;

    default:
      qk_internal_error("qklang", 6810);
    }
  }
  return dot;
}

void lang_relax_sections(bool need_layout) {
  if (link_info.disable_target_specific_optimizations < 2 || link_info.pack_relative_relocs) {
    // relax_pass serves as the loop counter so that relax hooks can read the current round from
    // link_info. The number of rounds is saved here and put back afterwards.
    int32_t passes = link_info.relax_pass;
    for (link_info.relax_pass = 0; link_info.relax_pass < passes; ++link_info.relax_pass) {
      bool relax_again;
      // Incremented at the top of the loop, so the hooks see 0 on the first trip of every round.
      link_info.relax_trip = -1;
      do {
        ++link_info.relax_trip;
        // Relax hooks need symbol values that match the current addresses, so assignments come
        // before the sizing that calls the hooks. Region checks are off, as an interim layout may
        // still shrink to fit.
        lang_do_assignments(lang_assigning_phase_enum);
        lang_reset_memory_regions();
        relax_again = false;
        lang_size_sections(&relax_again, false);
      } while (relax_again);
    }
    link_info.relax_pass = passes;
    need_layout = true;
  }
  if (need_layout) {
    lang_do_assignments(lang_assigning_phase_enum);
    lang_reset_memory_regions();
    // The closing layout calls no relax hook, so the input sizes stay as the rounds above left
    // them. This is where the regions are checked.
    lang_size_sections(nullptr, true);
  }
}

void strip_excluded_output_sections() {
  // Sections can be judged only after one pass has sized them and the reset has moved the sizes to
  // rawsize. A caller already in the mark phase is taken to have done both.
  if (exp_state.phase != lang_mark_phase_enum) {
    exp_state.phase = lang_mark_phase_enum;
    exp_state.dataseg.phase = exp_seg_none;
    one_lang_size_sections_pass(nullptr, false);
    lang_reset_memory_regions();
  }

  zorv *output = link_info.output_zorv;
  if (output == nullptr) return;
  for (lang_output_section_statement_type *os = output_section_chain.head; os != nullptr;
       os = os->next_os) {
    if (os->constraint == lang_constraint_disabled) continue;
    asection *sec = os->zorv_section;
    if (sec == nullptr || zorv_is_abs_section(sec)) continue;
    bool exclude = sec->rawsize == 0 && (sec->flags & SEC_KEEP) == 0 &&
                   !_zorv_section_removed_from_list(output, sec);
    // Linker-made inputs (.dynsym, .hash ...) are sized later: keep them.
    if (exclude)
      for (asection *in = sec->map_head.s; in != nullptr; in = in->map_head.s)
        if ((in->flags & SEC_EXCLUDE) == 0 &&
            ((in->flags & SEC_LINKER_CREATED) != 0 || link_info.emitrelocations)) {
          exclude = false;
          break;
        }
    if (!exclude) continue;
    // A statement that sets symbols is not ignored even though its section goes, so that it still
    // takes part in the later walks.
    if (!os->update_dot) os->ignored = 1;
    sec->flags |= SEC_EXCLUDE;
    // The neighbours are relinked, but the removed section keeps its own links. section_for_dot
    // relies on that when it steps back from a removed section.
    if (sec->prev != nullptr)
      sec->prev->next = sec->next;
    else
      output->sections = sec->next;
    if (sec->next != nullptr)
      sec->next->prev = sec->prev;
    else
      output->section_last = sec->prev;
    output->section_count--;
  }
}

void lang_clear_os_map() {
  zorv *output = link_info.output_zorv;
  // From here on map_head holds link orders and no longer the chain of inputs, so
  // strip_excluded_output_sections, which follows that chain, has to run first. The flag makes a
  // second call harmless to link orders already stored.
  if (output == nullptr || map_head_is_link_order) return;
  for (lang_output_section_statement_type *os = output_section_chain.head; os != nullptr;
       os = os->next_os) {
    if (os->constraint == lang_constraint_disabled || os->zorv_section == nullptr) continue;
    if (zorv_is_const_section(os->zorv_section)) continue;
    os->zorv_section->map_head.link_order = nullptr;
    os->zorv_section->map_tail.link_order = nullptr;
  }
  map_head_is_link_order = true;
}

asection *section_for_dot() {
  zorv *output = link_info.output_zorv;
  if (output == nullptr) return zorv_abs_section_ptr;
  auto usable = [](const asection *s) {
    return (s->flags & SEC_ALLOC) != 0 && (s->flags & SEC_THREAD_LOCAL) == 0;
  };

  if (dot_output_section == nullptr || dot_moved_at_top_level) {
    // Past an assignment to "." the symbols belong with the next section.
    lang_statement_union_type *stmt = current_assignment;
    while (stmt != nullptr && stmt->header.kind != lang_output_section_statement_enum)
      stmt = stmt->header.next;
    lang_output_section_statement_type *os =
        stmt != nullptr ? &stmt->output_section_statement : nullptr;
    // Skips statements whose section is absent, excluded or removed, but stops at the first one
    // after the end symbol.
    while (os != nullptr && !os->after_end &&
           (os->zorv_section == nullptr || (os->zorv_section->flags & SEC_EXCLUDE) != 0 ||
            _zorv_section_removed_from_list(output, os->zorv_section)))
      os = os->next_os;

    // If "." moved between two sections, the later one is the starting point, or the nearest
    // usable one before it. When only sections after the end follow, the code falls through and
    // stays with the section "." was in.
    if (dot_output_section == nullptr || os == nullptr || !os->after_end) {
      asection *s = os != nullptr ? os->zorv_section : output->section_last;
      while (s != nullptr && !usable(s))
        s = s->prev;
      return s != nullptr ? s : zorv_abs_section_ptr;
    }
  }

  // Not null here, since the block above returns in that case. The search goes back first and, if
  // nothing usable lies there, forward from the first section; the absolute section is the last
  // resort.
  asection *s = dot_output_section->zorv_section;
  while (s != nullptr && ((s->flags & SEC_EXCLUDE) != 0 || !usable(s) ||
                          _zorv_section_removed_from_list(output, s)))
    s = s->prev;
  if (s == nullptr) s = output->sections;
  while (s != nullptr && !usable(s))
    s = s->next;
  return s != nullptr ? s : zorv_abs_section_ptr;
}

// *found is set but never cleared, so the caller has to start it at false. If it is already true
// nothing is searched.
void lang_find_relro_sections(lang_statement_union_type *first, bool *found) {
  if (first == nullptr) return;
  find_relro_sections_1(first, found);
}

void insert_pad(lang_statement_union_type **ptr, fill_type *fill, zorv_size_type size,
                asection *output_section, zorv_vma dot) {
  insert_pad_after(ptr, nullptr, fill, size, output_section, dot);
}

void os_region_check(lang_output_section_statement_type *os, lang_memory_region_type *region,
                     exp_node_type *tree, zorv_vma base) {
  // A position exactly at the end is accepted, as the region is then just full. Subtracting the
  // origin first avoids adding up to an end that may wrap.
  bool outside =
      region->current < region->origin || region->current - region->origin > region->length;
  // A region ending at the top of the address space wraps to 0 when full.
  bool filled_to_top = region->current == region->origin + region->length && base != 0;
  if (!outside || filled_to_top) return;
  asection *sec = os->zorv_section;
  if (tree != nullptr) {
    // A new link counts its passes from 1 again and reports afresh.
    if (sizing_iteration < region_reports_iteration) region_reports.clear();
    region_reports_iteration = sizing_iteration;
    for (const region_report &r : region_reports)
      if (r.region == region && r.section == sec && r.address == region->current) return;
    region_reports.push_back({region, sec, region->current});
    info_stderr("%X%P: address 0x%v of %pB section `%s' is not within region `%s'\n",
                region->current, sec->owner, sec->name, region->name_list.name);
  } else if (!region->had_full_message) {
    // One message per region is enough, because every later section in it overflows too. The flag
    // also makes lang_check_section_addresses report the total excess.
    region->had_full_message = true;
    info_stderr("%X%P: %pB section `%s' will not fit in region `%s'\n", sec->owner, sec->name,
                region->name_list.name);
  }
}

bool sort_sections_by_lma(const asection *a, const asection *b) {
  if (a->lma != b->lma) return a->lma < b->lma;
  // The index decides between equal addresses, so the order, and with it the order of the
  // messages, does not depend on the sort.
  return a->index < b->index;
}

bool sort_sections_by_vma(const asection *a, const asection *b) {
  if (a->vma != b->vma) return a->vma < b->vma;
  return a->index < b->index;
}

void lang_check_section_addresses() {
  zorv *output = link_info.output_zorv;
  if (output == nullptr) return;

  unsigned int bits = output->arch_info != nullptr ? zorv_arch_bits_per_address(output) : 64;
  // Shifting a 64-bit value by 64 is undefined, so the full-width mask is written out.
  zorv_vma mask = bits == 0 || bits >= 64 ? ~zorv_vma(0) : (zorv_vma(1) << bits) - 1;
  for (asection *s = output->sections; s != nullptr; s = s->next) {
    if ((s->flags & SEC_ALLOC) == 0) continue;
    lang_compute_octets_shift(s);
    // An end of exactly 0 means that the section reaches the top of the address space, which is
    // allowed. With 32-bit addresses, 0xfffff000 plus 0x1000 gives 0 and passes, while plus 0x2000
    // gives 0x1000, which lies below the start and is reported.
    zorv_vma end = (s->vma + to_units(s->size)) & mask;
    if (end != 0 && end < (s->vma & mask)) {
      info_stderr("%X%P: section %s VMA wraps around address space\n", s->name);
    } else {
      end = (s->lma + to_units(s->size)) & mask;
      if (end != 0 && end < (s->lma & mask))
        info_stderr("%X%P: section %s LMA wraps around address space\n", s->name);
    }
  }

  if (zorv_count_sections(output) <= 1) return;
  std::vector<asection *> sections;
  for (asection *s = output->sections; s != nullptr; s = s->next)
    if ((s->flags & SEC_ALLOC) != 0 && s->size != 0 && !is_tbss(s)) sections.push_back(s);
  if (sections.size() < 2) return;

  // Loadable sections may never share load addresses, overlays or not.
  std::sort(sections.begin(), sections.end(), sort_sections_by_lma);
  std::vector<asection *> reported;
  asection *p = nullptr;
  zorv_vma p_start = 0, p_end = 0;
  for (asection *s : sections) {
    if ((s->flags & SEC_LOAD) == 0) continue;
    lang_compute_octets_shift(s);
    zorv_vma s_start = s->lma;
    // The end is the last unit used, which is why empty sections were left out above. After a
    // section covering 0x1000 to 0x10ff, a start of 0x1100 is fine and 0x1080 overlaps.
    zorv_vma s_end = s_start + to_units(s->size) - 1;
    if (p != nullptr && (s_start <= p_end || p_end < p_start)) {
      info_stderr("%X%P: section %s LMA [%V,%V] overlaps section %s LMA [%V,%V]\n", s->name,
                  s_start, s_end, p->name, p_start, p_end);
      // Remembered so that the comparison of run addresses below does not complain about the same
      // section a second time.
      reported.push_back(s);
    }
    p = s;
    p_start = s_start;
    p_end = s_end;
  }

  // Two sections at one run address are overlays: run addresses then
  // overlap by design.
  std::sort(sections.begin(), sections.end(), sort_sections_by_vma);
  bool overlays = false;
  // Sorting has put equal run addresses next to each other, so comparing neighbours finds them. A
  // single such pair turns off the run-address check for the whole output.
  for (size_t i = 1; i < sections.size(); ++i)
    if (sections[i]->vma == sections[i - 1]->vma) overlays = true;
  if (!overlays) {
    p = nullptr;
    for (asection *s : sections) {
      if (std::find(reported.begin(), reported.end(), s) != reported.end()) continue;
      lang_compute_octets_shift(s);
      zorv_vma s_start = s->vma;
      zorv_vma s_end = s_start + to_units(s->size) - 1;
      if (p != nullptr && (s_start <= p_end || p_end < p_start))
        info_stderr("%X%P: section %s VMA [%V,%V] overlaps section %s VMA [%V,%V]\n", s->name,
                    s_start, s_end, p->name, p_start, p_end);
      p = s;
      p_start = s_start;
      p_end = s_end;
    }
  }

  for (lang_memory_region_type *r = memory_region_list.head; r != nullptr; r = r->next) {
    if (!r->had_full_message) continue;
    // A region from 0x1000 with length 0x100 whose position is 0x1101 has an excess of 1. The flag
    // tested above was set by an overflow, so the subtraction is meant for a position beyond the
    // end.
    uint64_t excess = r->current - r->origin - r->length;
    if (excess == 1)
      info_stderr("%X%P: region `%s' overflowed by %lu byte\n", r->name_list.name, excess);
    else
      info_stderr("%X%P: region `%s' overflowed by %lu bytes\n", r->name_list.name, excess);
  }
}
