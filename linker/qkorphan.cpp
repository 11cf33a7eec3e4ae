// Orphan placement and INSERT.
//
// An orphan gets a home in three tries: an output section of its name that
// can take it; a new output section after the one holding sections of its
// kind (the orphan-kind table, whose rows remember where the last orphan of
// each kind went, so that orphans of one kind stay together in the order
// they were met); the end of the output. A new output section is put in
// two places at once: its statement in the statement list and on
// output_section_chain (so that sizing assigns its address in the right
// place), and its section in the output file's section list (so that the
// section headers come out in address order).
#include "linker/qkorphan.h"

#include <cstring>
#include <vector>

#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkemul.h"
#include "linker/qkexp.h"
#include "linker/qkmapping.h"
#include "linker/qkmisc.h"
#include "objfile/elf/elf-defs.h"
#include "objfile/elf/elf.h"
#include "objfile/elflink/elflink.h"

// Set by place_by_notes each time it scans for a loaded note orphan: the first note of the
// output's first run of notes, or null if there is none. While it is non-null, other orphans are
// also kept from landing inside a run of notes.
asection *first_orphan_note;
// One row for each orphan_kind, filled by qkorphan_elf_place the first time an orphan gets past
// the same-name search. The rows hold pointers into statements and sections of the current link,
// so they must not outlive it; qkorphan_elf_reset clears them.
orphan_save qkelf_orphan_table[orphan_kind_count];

namespace {

constexpr const char discard_section_name[] = "/DISCARD/";
constexpr const char default_region_name[] = "*default*";

constexpr flagword flags_text =
    SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE; // 0x11b
constexpr flagword flags_rodata =
    SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_DATA; // 0x12b
constexpr flagword flags_tdata =
    SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_THREAD_LOCAL;          // 0x523
constexpr flagword flags_data = SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_DATA; // 0x123
constexpr flagword flags_sdata = flags_data | SEC_SMALL_DATA;                       // 0x400123

struct orphan_row {
  // Null only in the relocation row, which has no single section name to look up; its home is
  // found by qkelf_output_rel_find instead.
  const char *name;
  flagword flags;
};
// Indexed by orphan_kind.
constexpr orphan_row orphan_rows[orphan_kind_count] = {
    {".text", flags_text},     {".rodata", flags_rodata}, {".tdata", flags_tdata},
    {".data", flags_data},     {".bss", SEC_ALLOC},       {nullptr, flags_rodata},
    {".interp", flags_rodata}, {".sdata", flags_sdata},   {".comment", SEC_HAS_CONTENTS},
};
// Pins the numeric masks, so a changed SEC_ constant or a dropped flag stops the build. Text and
// read-only data differ by 0x11b ^ 0x12b = 0x30, code against data; read-only and writable data
// differ by 0x12b ^ 0x123 = 0x08, the read-only bit.
static_assert(flags_text == 0x11b && flags_rodata == 0x12b && flags_tdata == 0x523 &&
              flags_data == 0x123 && flags_sdata == 0x400123);

bool orphan_table_ready;

bool relocatable() {
  return zorv_link_relocatable(&link_info);
}

bool is_elf_file(const zorv *zfile) {
  return zfile != nullptr && zfile->target != nullptr &&
         zorv_get_flavour(zfile) == zorv_target_elf_flavour && zfile->tdata != nullptr;
}

bool output_is_elf() {
  return is_elf_file(link_info.output_zorv);
}

// The ELF data of a section of an ELF file, else NULL.
elf_section_data *elf_data(const asection *sec) {
  if (sec == nullptr || !is_elf_file(sec->owner)) return nullptr;
  return elf_section_data_of(sec);
}

// The ELF data of an output section (the output is ELF), else NULL.
elf_section_data *elf_out_data(const asection *osec) {
  // The output format is judged from the link's output file, not from osec->owner, and the shared
  // constant sections are turned away before any ELF data is asked for.
  if (osec == nullptr || !output_is_elf() || zorv_is_const_section(osec)) return nullptr;
  return elf_section_data_of(osec);
}

uint32_t elf_type_of(const elf_section_data *d) {
  return d != nullptr ? d->this_hdr.sh_type : 0;
}

// `d` must be the ELF data of `sec` itself. The caller passes it in because input sections get
// theirs from elf_data and output sections from elf_out_data.
bool is_load_note(const asection *sec, const elf_section_data *d) {
  return d != nullptr && d->this_hdr.sh_type == SHT_NOTE && (sec->flags & SEC_LOAD) != 0;
}

const lang_input_statement_type *statement_of(const zorv *zfile) {
  return zfile != nullptr ? static_cast<const lang_input_statement_type *>(zfile->usrdata)
                          : nullptr;
}

bool is_just_syms(const zorv *zfile) {
  // Two signs count: the flag on the file's input statement, and the info type of the file's first
  // section, which still answers when the file has no statement.
  const lang_input_statement_type *st = statement_of(zfile);
  if (st != nullptr && st->flags.just_syms) return true;
  return zfile != nullptr && zfile->sections != nullptr &&
         zfile->sections->sec_info_type == SEC_INFO_TYPE_JUST_SYMS;
}

bool is_group_section(const asection *sec) {
  zorv *owner = sec->owner;
  return owner != nullptr && owner->target != nullptr &&
         owner->target->is_group_section != nullptr && owner->target->is_group_section(owner, sec);
}

bool matches_unique_pattern(const char *name) {
  for (unique_sections *u = unique_section_patterns; u != nullptr; u = u->next)
    if (name_match(u->name, name) == 0) return true;
  return false;
}

// Orphans that take no address of their own start at 0.
void zero_address_if_unallocated(lang_output_section_statement_type *os, const asection *s) {
  // An address that is already there is kept. Without one, a relocatable link starts every orphan
  // at 0, and a final link only those with neither SEC_ALLOC nor SEC_LOAD.
  if (os->addr_tree == nullptr && (relocatable() || (s->flags & (SEC_ALLOC | SEC_LOAD)) == 0))
    os->addr_tree = exp_new_integer(0);
}

bool match_sections_by_type(zorv *file_a, const asection *sec_a, zorv *file_b,
                            const asection *sec_b) {
  return _zorv_elf_match_sections_by_type(file_a, sec_a, file_b, sec_b);
}

// ---------------------------------------------------------------------------
// The output file's section list

void section_list_remove(zorv *zfile, asection *s) {
  // `s` must be on this file's list. For a section with both links null the code takes it to be
  // the only member and empties the list. Its own links are cleared so that it can be inserted
  // again.
  asection *next = s->next;
  asection *prev = s->prev;
  if (prev != nullptr)
    prev->next = next;
  else
    zfile->sections = next;
  if (next != nullptr)
    next->prev = prev;
  else
    zfile->section_last = prev;
  s->next = s->prev = nullptr;
}

// Inserts `s` after `after`, or at the front when `after` is NULL.
void section_list_insert_after(zorv *zfile, asection *after, asection *s) {
  // `s` must be off the list already, since its old links are overwritten and its old neighbours
  // are not told. On an empty list both the head and section_last come to point at `s`.
  asection *next = after != nullptr ? after->next : zfile->sections;
  s->prev = after;
  s->next = next;
  if (after != nullptr)
    after->next = s;
  else
    zfile->sections = s;
  if (next != nullptr)
    next->prev = s;
  else
    zfile->section_last = s;
}

void section_list_insert_before(zorv *zfile, asection *before, asection *s) {
  // When `before` is the first section its prev is null, which section_list_insert_after takes to
  // mean the front of the list.
  section_list_insert_after(zfile, before->prev, s);
}

// ---------------------------------------------------------------------------
// output_section_chain

lang_output_section_statement_type *os_of_link(lang_output_section_statement_type **link) {
  // A chain link is either the chain's head or the next_os field inside some statement. In the
  // second case, subtracting the field's offset gives the statement that owns the link; the head
  // has no owner, hence null. Any other address would yield a meaningless pointer.
  if (link == &output_section_chain.head) return nullptr;
  return reinterpret_cast<lang_output_section_statement_type *>(
      reinterpret_cast<char *>(link) - offsetof(lang_output_section_statement_type, next_os));
}

// The link that pointed at `os` is either the previous statement's next_os or the chain's head. If
// `os` was last, that same link becomes the tail, because the tail holds the address of the final
// null link and not a statement.
void chain_unlink(lang_output_section_statement_type *os) {
  lang_output_section_statement_type *prev = os->prev_os;
  lang_output_section_statement_type *next = os->next_os;
  lang_output_section_statement_type **prev_link =
      prev != nullptr ? &prev->next_os : &output_section_chain.head;
  *prev_link = next;
  if (next != nullptr)
    next->prev_os = prev;
  else
    output_section_chain.tail = prev_link;
  os->next_os = os->prev_os = nullptr;
}

// Links `os` in at `link` (a `next_os` field or the chain's head).
void chain_insert_at(lang_output_section_statement_type **link,
                     lang_output_section_statement_type *os) {
  // Passing the chain's tail appends: the link is null there, os_of_link gives the old last
  // statement, and the tail moves on to the next_os of `os`.
  lang_output_section_statement_type *next = *link;
  os->prev_os = os_of_link(link);
  os->next_os = next;
  *link = os;
  if (next != nullptr)
    next->prev_os = os;
  else
    output_section_chain.tail = &os->next_os;
}

// The output section of the nearest statement before `os` that has one
// (statements hidden or disabled do not count).
asection *output_prev_sec_find(lang_output_section_statement_type *os) {
  // The walk starts at the statement before `os`, so the section of `os` itself is never the
  // answer. Sections without an owner, such as the absolute one, are passed over because they are
  // not on the output file's section list.
  for (lang_output_section_statement_type *look = os->prev_os; look != nullptr;
       look = look->prev_os) {
    if (look->constraint < 0) continue;
    if (look->zorv_section != nullptr && look->zorv_section->owner != nullptr)
      return look->zorv_section;
  }
  return nullptr;
}

// Recomputes a statement list's tail after links were moved.
void fix_list_tail(lang_statement_list_type *list) {
  // Walks the whole list to its final null link. An empty list gets the address of its own head as
  // tail, which is the form that appending expects.
  lang_statement_union_type **link = &list->head;
  while (*link != nullptr)
    link = &(*link)->header.next;
  list->tail = link;
}

// ---------------------------------------------------------------------------
// ELF compatibility of an orphan with an existing output section

bool elf_orphan_compatible(asection *in, asection *ofile) {
  // With no ELF data on one side there is nothing to compare and the orphan is accepted. Otherwise
  // each test can only refuse, and the type comparison at the end has the last word.
  elf_section_data *id = elf_data(in);
  elf_section_data *od = elf_out_data(ofile);
  if (id == nullptr || od == nullptr) return true;
  // A non-zero sh_info links the section to something whose rules we do not know.
  if (id->this_hdr.sh_info != od->this_hdr.sh_info) return false;
  if (relocatable()) {
    // In relocatable output a section group keeps its members, so an output section that already
    // belongs to a group must not take in an orphan from outside.
    if (od->next_in_group != nullptr) return false;
    // Two link-order sections may merge only if the sections they are linked to go to the same
    // output section. An unknown linked section on either side counts as a mismatch.
    if ((id->this_hdr.sh_flags & SHF_LINK_ORDER) != 0 &&
        (od->this_hdr.sh_flags & SHF_LINK_ORDER) != 0) {
      asection *il = id->linked_to;
      asection *ol = od->linked_to;
      if (il == nullptr || ol == nullptr || il->output_section != ol->output_section) return false;
    }
    // The mask covers the flag bits that ELF reserves for the operating system and the processor.
    // A difference in SHF_WRITE (0x1) passes here, while one in SHF_GNU_RETAIN (0x200000) keeps
    // the sections apart.
    if (((id->this_hdr.sh_flags ^ od->this_hdr.sh_flags) & 0xfff00000) != 0) return false;
  }
  return _zorv_elf_match_sections_by_type(link_info.output_zorv, ofile, in->owner, in);
}

// ---------------------------------------------------------------------------
// Note ordering

// Where the note rule puts a new output section: after `target` (or before
// it when `before`); `chosen` is false when the rule leaves it to the
// ordinary placement.
struct note_choice {
  // While this is false the target is null and must not be used.
  bool chosen;
  bool before;
  asection *target;
};

// `s` is the input orphan, `snew` its new output section, and `as` the section that the ordinary
// placement would put it in front of. A loaded note looks for the existing notes; any other
// section only has to stay out of them. A choice that is not made leaves the caller to place
// `snew` before `as`.
note_choice place_by_notes(asection *s, asection *snew, asection *as) {
  zorv *ofile = link_info.output_zorv;
  note_choice c{};
  if (is_load_note(s, elf_data(s))) {
    first_orphan_note = nullptr;
    asection *after_note = nullptr;
    for (asection *sec = ofile->sections; sec != nullptr && !zorv_is_abs_section(sec);
         sec = sec->next) {
      // The new section is already on the output's list and must not be taken for its own
      // neighbour.
      if (sec == snew) continue;
      // Under these two settings the build-id note is passed over without starting or ending a
      // run, so it neither attracts the orphan nor hides the notes that follow it.
      if (link_info.separate_code && link_info.one_rosegment &&
          strcmp(sec->name, ".note.gnu.build-id") == 0)
        continue;
      if (is_load_note(sec, elf_out_data(sec))) {
        if (first_orphan_note == nullptr) first_orphan_note = sec;
        // Keeps the last note that is at least as strictly aligned, so alignment falls along the
        // run and little padding is needed. With alignment powers 3, 3, 2 in the run, an orphan of
        // power 3 goes after the second note, one of power 2 after the third, and one of power 4
        // finds no such note and goes before the first.
        if (sec->alignment_power >= s->alignment_power) after_note = sec;
      } else if (first_orphan_note != nullptr) {
        // Only the first run of adjacent notes counts; notes further down the list are not looked
        // at.
        break;
      }
    }
    if (first_orphan_note == nullptr) return c;
    c.chosen = true;
    if (after_note != nullptr) {
      c.target = after_note;
    } else {
      c.before = true;
      c.target = first_orphan_note;
    }
    return c;
  }
  // Going in front of `as` would split the notes when `as` is one of them, so the new section is
  // sent past the last note that follows without a gap. This applies only once a scan for a note
  // orphan has found a run.
  if (first_orphan_note != nullptr && is_load_note(as, elf_out_data(as))) {
    // Keep other sections out of the middle of the notes.
    asection *last = as;
    for (asection *sec = as->next; sec != nullptr && !zorv_is_abs_section(sec); sec = sec->next) {
      if (!is_load_note(sec, elf_out_data(sec))) break;
      last = sec;
    }
    c.chosen = true;
    c.target = last;
  }
  return c;
}

// The statement after which the statements of a section placed by the note
// rule go: the one holding the target section (for `before`, the one just
// ahead of it), searched forward from `after`, then backward.
lang_output_section_statement_type *note_statement(lang_output_section_statement_type *after,
                                                   const note_choice &c) {
  // Statements can only be linked in after another one. To get in front of the target, the fitting
  // statement is therefore the one whose successor holds it. When none fits, the caller keeps the
  // statement it had.
  auto fits = [&](lang_output_section_statement_type *st) {
    if (!c.before) return st->zorv_section == c.target;
    return st->next_os != nullptr && st->next_os->zorv_section == c.target;
  };
  for (lang_output_section_statement_type *st = after; st != nullptr; st = st->next_os)
    if (fits(st)) return st;
  for (lang_output_section_statement_type *st = after; st != nullptr; st = st->prev_os)
    if (fits(st)) return st;
  return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// The generic driver

void lang_place_orphans() {
  // Files are visited in load order and sections in file order, which fixes the order of orphans
  // of one kind in the output. A section that already has an output section was settled earlier
  // and is left alone.
  for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded) {
    zorv *zfile = f->the_zorv;
    if (zfile == nullptr) continue;
    for (asection *s = zfile->sections; s != nullptr; s = s->next) {
      if (s->output_section != nullptr) continue;

      // Such a file contributes only symbols, so its sections go to the target's hook and never
      // reach the placement below.
      if (f->flags.just_syms) {
        zfile->target->link_just_syms(s, &link_info);
        continue;
      }
      if (((link_info.strip == 1 || link_info.strip == 3) && (s->flags & SEC_DEBUGGING) != 0) ||
          (s->flags & SEC_EXCLUDE) != 0 ||
          (link_info.resolve_section_groups && (s->flags & SEC_GROUP) != 0) ||
          ((s->flags & SEC_ALLOC) == 0 && config.no_section_header)) {
        // Assigning the absolute section drops the input: it no longer counts as an orphan, and
        // is_discarded recognises a dropped section by this same mark.
        s->output_section = zorv_abs_section_ptr;
        continue;
      }

      if (strcmp(s->name, "COMMON") == 0) {
        // Commons left over after the script's COMMON rules: with the others.
        if (!relocatable() || command_line.force_common_definition) {
          // The .bss statement is looked up, and created if needed, at the first leftover COMMON
          // and then shared by all later ones. A relocatable link that does not force common
          // definitions skips this and leaves the section without an output section.
          if (common_output_section == nullptr)
            common_output_section =
                lang_output_section_statement_lookup(".bss", lang_constraint_none, 1);
          lang_add_section(&common_output_section->children, s, nullptr, nullptr,
                           common_output_section);
        }
        continue;
      }

      // Reporting does not skip the section. If the call returns, the section is still placed
      // below like any other orphan.
      if (config.orphan_handling == orphan_handling_error)
        info_stderr("%X%P: error: unplaced orphan section `%pA' from `%pB'\n", s, s->owner);
      if (config.orphan_handling == orphan_handling_discard) {
        lang_output_section_statement_type *os =
            lang_output_section_statement_lookup(discard_section_name, lang_constraint_none, 1);
        zero_address_if_unallocated(os, s);
        lang_add_section(&os->children, s, nullptr, nullptr, os);
        continue;
      }

      // The special constraint gives the orphan an output section of its own: qkorphan_elf_place
      // searches for an existing section of the same name only when the constraint is
      // lang_constraint_none.
      int constraint = lang_constraint_none;
      if (config.unique_orphan_sections ||
          (!link_info.resolve_section_groups && is_group_section(s)) ||
          matches_unique_pattern(s->name))
        constraint = lang_constraint_special;

      // The emulation has the first say. Null means it did not place the section, which then joins
      // the statement of its own name, created on demand.
      lang_output_section_statement_type *os = qkemul_place_orphan(s, s->name, constraint);
      if (os == nullptr) {
        os = lang_output_section_statement_lookup(s->name, constraint, 1);
        zero_address_if_unallocated(os, s);
        lang_add_section(&os->children, s, nullptr, nullptr, os);
      }
      if (config.orphan_handling == orphan_handling_warn)
        info_stderr("%P: warning: orphan section `%pA' from `%pB' being placed in section `%s'\n",
                    s, s->owner, os->name);
    }
  }
}

// ---------------------------------------------------------------------------
// ELF placement

lang_output_section_statement_type *qkorphan_elf_place(asection *s, const char *secname,
                                                       int constraint) {
  // The steps depend on their order. Combining relocations and binding to memory may replace
  // `secname`, so both come before the search by name; a failed name search may change
  // `constraint`, which the insertion at the end uses; and the merged flags are needed before a
  // kind can be chosen.
  elf_section_data *in_data = elf_data(s);
  const bool elf_in = in_data != nullptr;
  const bool elf_out = output_is_elf();
  const uint32_t sh_type = elf_type_of(in_data);
  // Handed on to qkelf_output_rel_find, where a non-zero value stops the search in front of the
  // first visible relocation section.
  int isdyn = 0;

  // Dynamic relocations of the inputs all go into one section.
  if (link_info.combreloc && !relocatable() && (s->flags & SEC_ALLOC) != 0) {
    // ELF inputs are judged by section type whatever their name; others only by name. There the
    // fifth character decides: ".rela.text" has 'a' at index 4 and goes to .rela.dyn, while
    // ".rel.text" has '.' there and goes to .rel.dyn.
    if (elf_in) {
      if (sh_type == SHT_REL) {
        secname = ".rel.dyn";
        isdyn = 1;
      } else if (sh_type == SHT_RELA) {
        secname = ".rela.dyn";
        isdyn = 1;
      }
    } else if (strncmp(secname, ".rel", 4) == 0) {
      secname = secname[4] == 'a' ? ".rela.dyn" : ".rel.dyn";
      isdyn = 1;
    }
  }

  // Memory-bound sections of one node share an output section.
  if (elf_in && elf_out && !relocatable() && (s->flags & SEC_ALLOC) != 0 &&
      (elf_tdata(s->owner)->gnu_osabi_features & elf_gnu_osabi_mbind) != 0 &&
      (in_data->this_hdr.sh_flags & SHF_GNU_MBIND) != 0) {
    constexpr flagword kind_flags =
        SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE;
    // The first output section with the same kind of contents and the same sh_info, which carries
    // the node, takes the input. Flags outside kind_flags may differ.
    for (lang_output_section_statement_type *os = output_section_chain.head; os != nullptr;
         os = os->next_os) {
      asection *osec = os->zorv_section;
      elf_section_data *od = elf_out_data(osec);
      if (od == nullptr || zorv_is_abs_section(osec)) continue;
      if ((od->this_hdr.sh_flags & SHF_GNU_MBIND) != 0 &&
          ((osec->flags ^ s->flags) & kind_flags) == 0 &&
          od->this_hdr.sh_info == in_data->this_hdr.sh_info) {
        lang_add_section(&os->children, s, nullptr, nullptr, os);
        return os;
      }
    }
    // The order of the tests matters, since read-only code would also pass the .mbind.rodata test.
    // Writable code fails both and ends in .mbind.data. If the chosen name already belongs to a
    // section for another node, elf_orphan_compatible sees the different sh_info and a second
    // section of that name is made.
    if ((s->flags & (SEC_HAS_CONTENTS | SEC_LOAD)) == 0)
      secname = ".mbind.bss";
    else if ((s->flags & (SEC_READONLY | SEC_CODE)) == (SEC_READONLY | SEC_CODE))
      secname = ".mbind.text";
    else if ((s->flags & SEC_READONLY) != 0)
      secname = ".mbind.rodata";
    else
      secname = ".mbind.data";
    elf_tdata(link_info.output_zorv)->gnu_osabi_features |= elf_gnu_osabi_mbind;
  }

  // An output section of the same name that can take it.
  if (constraint == lang_constraint_none) {
    lang_output_section_statement_type *match_by_name = nullptr;
    bool any = false;
    // Several statements can share a name, and each is tried in turn. A section whose flags are
    // still 0 takes anything; otherwise SEC_ALLOC and SEC_LOAD must agree, and for ELF on both
    // sides elf_orphan_compatible must accept the pair.
    for (lang_output_section_statement_type *os =
             lang_output_section_statement_lookup(secname, lang_constraint_none, 0);
         os != nullptr; os = next_matching_output_section_statement(os, lang_constraint_none)) {
      any = true;
      asection *osec = os->zorv_section;
      if (osec != nullptr && !zorv_is_abs_section(osec) &&
          (osec->flags == 0 || (((osec->flags ^ s->flags) & (SEC_ALLOC | SEC_LOAD)) == 0 &&
                                (!(elf_in && elf_out) || elf_orphan_compatible(s, osec))))) {
        lang_add_section(&os->children, s, nullptr, nullptr, os);
        return os;
      }
      // A statement that has not made its section yet can still take it.
      if (osec == nullptr) match_by_name = os;
    }
    // Used only after every statement that has a section has refused. If several have no section
    // yet, the last one found is taken.
    if (match_by_name != nullptr) {
      lang_add_section(&match_by_name->children, s, nullptr, nullptr, match_by_name);
      return match_by_name;
    }
    // The name is in use but nothing under it can take the orphan. The special constraint makes
    // the insertion open a second output section of that name and not reuse an unsuitable one.
    if (any) constraint = lang_constraint_special;
  }

  orphan_save *hold = qkelf_orphan_table;
  // Done once per link, so that later orphans find the positions remembered by earlier ones.
  // Filling the rows again would lose those positions and break the order within a kind.
  if (!orphan_table_ready) {
    for (int i = 0; i < orphan_kind_count; ++i) {
      hold[i] = {};
      hold[i].name = orphan_rows[i].name;
      hold[i].flags = orphan_rows[i].flags;
      if (hold[i].name == nullptr) continue;
      hold[i].os = lang_output_section_statement_lookup(hold[i].name, lang_constraint_none, 0);
      // A script statement with no section yet has flags 0 and would match nothing in
      // lang_output_section_find_by_flags. The row's flags stand in until real ones exist.
      if (hold[i].os != nullptr && hold[i].os->flags == 0) hold[i].os->flags = hold[i].flags;
    }
    orphan_table_ready = true;
  }

  const bool executable = link_info.output_type == zorv_link_output_executable ||
                          link_info.output_type == zorv_link_output_pie;
  // Only in executables, position-independent or not, do these sections join .text; in other
  // output they are placed like any orphan. The 13 is the length of the prefix.
  if (executable && strncmp(secname, ".gnu.warning.", 13) == 0 && hold[orphan_text].os != nullptr) {
    lang_output_section_statement_type *text = hold[orphan_text].os;
    lang_add_section(&text->children, s, nullptr, nullptr, text);
    return text;
  }

  // The flags of every input section of this name still to be placed decide.
  flagword flags = s->flags;
  if (!relocatable()) {
    // Sections of this name that are already placed, excluded, from a shared library, from a
    // symbols-only file or of another type have no say, nor do those that differ in SEC_LOAD or
    // SEC_ALLOC. What remains will probably share the new output section, so its kind must suit
    // them all.
    for (asection *next = zorv_get_next_section_by_name(s->owner, s); next != nullptr;
         next = zorv_get_next_section_by_name(next->owner, next)) {
      // Flags are combined with OR, except that SEC_READONLY is flipped before and after, which
      // turns its OR into an AND. If `s` is read-only (1, flipped 0) and the next one writable (0,
      // flipped 1), the OR gives 1 and flipping back gives 0: one writable section makes the whole
      // writable.
      if (next->output_section == nullptr && (next->flags & SEC_EXCLUDE) == 0 &&
          ((next->flags ^ flags) & (SEC_LOAD | SEC_ALLOC)) == 0 &&
          (next->owner->flags & FILE_DYNAMIC) == 0 && !is_just_syms(next->owner) &&
          match_sections_by_type(next->owner, next, s->owner, s))
        flags = ((flags ^ SEC_READONLY) | (next->flags ^ SEC_READONLY)) ^ SEC_READONLY;
    }
  }

  const bool is_note = elf_in ? sh_type == SHT_NOTE : strncmp(secname, ".note", 5) == 0;
  const bool is_rel =
      elf_in ? (sh_type == SHT_RELA || sh_type == SHT_REL) : strncmp(secname, ".rel", 4) == 0;
  // Stays null only for unallocated debugging sections. Then `after` is null too, and
  // lang_insert_orphan leaves the new statement at the end of the list.
  orphan_save *place = nullptr;
  // The first test that holds wins, so the order carries meaning. A .tbss orphan fails the bss
  // test because of its thread-local flag and goes with .tdata. Uninitialised small data passes
  // that test before small data is asked about, so it goes with .bss. Relocations must be tested
  // before plain read-only data, which they would also match.
  if ((flags & (SEC_ALLOC | SEC_DEBUGGING)) == 0)
    place = &hold[orphan_nonalloc];
  else if ((flags & SEC_ALLOC) == 0)
    ; // debugging sections go at the end
  else if ((flags & SEC_LOAD) != 0 && is_note)
    place = lang_output_section_statement_lookup(".interp", lang_constraint_none, 0) != nullptr
                ? &hold[orphan_interp]
            : lang_output_section_statement_lookup(".rodata", lang_constraint_none, 0) != nullptr
                ? &hold[orphan_rodata]
                : &hold[orphan_text];
  else if ((flags & (SEC_LOAD | SEC_HAS_CONTENTS | SEC_THREAD_LOCAL)) == 0)
    place = &hold[orphan_bss];
  else if ((flags & SEC_SMALL_DATA) != 0)
    place = &hold[orphan_sdata];
  else if ((flags & SEC_THREAD_LOCAL) != 0)
    place = &hold[orphan_tdata];
  else if ((flags & SEC_READONLY) == 0)
    place = &hold[orphan_data];
  else if ((flags & SEC_LOAD) != 0 && is_rel)
    place = &hold[orphan_rel];
  else if ((flags & SEC_CODE) != 0)
    place = &hold[orphan_text];
  else
    place = &hold[orphan_rodata];

  lang_output_section_statement_type *after = nullptr;
  if (place != nullptr) {
    // The row's home may not have existed when the table was filled, so it is looked up again
    // until it is found and then kept.
    if (place->os == nullptr) {
      if (place->name != nullptr) {
        place->os = lang_output_section_statement_lookup(place->name, lang_constraint_none, 0);
      } else {
        // For a non-ELF input this point is reached only when the name starts with ".rel", so
        // index 4 is at worst the terminating zero.
        int rela = elf_in ? sh_type == SHT_RELA : secname[4] == 'a';
        place->os = qkelf_output_rel_find(isdyn, rela);
      }
    }
    after = place->os;
    // Only an exact match of the flags is stored in place->os. A looser match serves as `after`
    // for this call alone.
    if (after == nullptr)
      after = lang_output_section_find_by_flags(s, flags, &place->os, match_sections_by_type);
    // A section that is not allocated and finds none of its kind goes at the
    // end, not among the script's address assignments.
    if (after == nullptr && place != &hold[orphan_nonalloc]) after = abs_output_section;
  }

  return lang_insert_orphan(s, secname, constraint, after, place, nullptr, nullptr);
}

lang_output_section_statement_type *qkelf_output_rel_find(int isdyn, int rela) {
  lang_output_section_statement_type *last = nullptr;
  lang_output_section_statement_type *last_alloc = nullptr;
  lang_output_section_statement_type *last_ro_alloc = nullptr;
  lang_output_section_statement_type *last_rel = nullptr;
  lang_output_section_statement_type *last_rel_alloc = nullptr;

  // Walks the chain and keeps the best candidate of each class up to the stopping point. With
  // .interp, .rel.dyn, .rela.plt, all allocated and read-only, a non-dynamic RELA orphan gets
  // .rel.dyn, as the walk stops at .rela.plt. A dynamic one stops at .rel.dyn already and gets
  // .interp.
  for (lang_output_section_statement_type *look = output_section_chain.head; look != nullptr;
       look = look->next_os) {
    if (look->constraint >= 0 && strncmp(look->name, ".rel", 4) == 0) {
      const int look_rela = look->name[4] == 'a';
      // Dynamic relocations go before all others, and nothing goes past
      // the PLT's relocations.
      if (isdyn || strcmp(look->name, ".rel.plt") == 0 || strcmp(look->name, ".rela.plt") == 0)
        break;
      const bool alloc =
          look->zorv_section != nullptr && (look->zorv_section->flags & SEC_ALLOC) != 0;
      // A section of the same relocation form always replaces the candidate; one of the other form
      // only fills an empty place. REL and RELA are mixed only when there is nothing better.
      if (rela == look_rela || last_rel == nullptr) last_rel = look;
      if ((rela == look_rela || last_rel_alloc == nullptr) && alloc) last_rel_alloc = look;
    }
    last = look;
    if (look->zorv_section != nullptr && (look->zorv_section->flags & SEC_ALLOC) != 0) {
      last_alloc = look;
      if ((look->zorv_section->flags & SEC_READONLY) != 0) last_ro_alloc = look;
    }
  }

  // From the closest relative to the weakest: an allocated relocation section, any relocation
  // section, the last read-only allocated one, the last allocated one, and finally the last
  // statement seen, which is null if the chain is empty or the walk stopped at its head.
  if (last_rel_alloc != nullptr) return last_rel_alloc;
  if (last_rel != nullptr) return last_rel;
  if (last_ro_alloc != nullptr) return last_ro_alloc;
  if (last_alloc != nullptr) return last_alloc;
  return last;
}

// ---------------------------------------------------------------------------
// Search by flags

lang_output_section_statement_type *
lang_output_section_find_by_flags(const asection *sec, flagword sec_flags,
                                  lang_output_section_statement_type **exact,
                                  lang_match_sec_type_func match_type) {
  if (output_section_chain.head == nullptr) return nullptr;
  // The search begins at the second statement, so the chain's head is never returned. Without an
  // input section there is no type to compare, hence the test is switched off.
  lang_output_section_statement_type *first = output_section_chain.head->next_os;
  if (sec == nullptr) match_type = nullptr;

  // The flags a statement stands for; false when the type test rejects it.
  auto flags_of = [&](lang_output_section_statement_type *look, bool type_test,
                      flagword *out) -> bool {
    // A statement without a section is described by its own flags and cannot be rejected by type.
    // The flags are written even when the answer is false.
    if (look->zorv_section == nullptr) {
      *out = look->flags;
      return true;
    }
    *out = look->zorv_section->flags;
    return !type_test || match_type == nullptr ||
           match_type(link_info.output_zorv, look->zorv_section, sec->owner, sec);
  };

  lang_output_section_statement_type *found = nullptr;
  flagword look_flags;
  // First pass: all the listed flags must agree. The loop does not stop at a hit, so the last
  // match wins and the orphan goes after all sections like it. SEC_DATA is not compared.
  for (lang_output_section_statement_type *look = first; look != nullptr; look = look->next_os) {
    if (!flags_of(look, true, &look_flags)) continue;
    flagword differ = look_flags ^ sec_flags;
    if ((differ & (SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE |
                   SEC_SMALL_DATA | SEC_THREAD_LOCAL)) == 0)
      found = look;
  }
  if (found != nullptr) {
    if (exact != nullptr) *exact = found;
    return found;
  }

  // The kind of section wanted, in this order of precedence.
  enum {
    want_code,
    want_readonly,
    want_tls,
    want_small_data,
    want_contents,
    want_alloc,
    want_nonalloc
  } want;
  const bool alloc = (sec_flags & SEC_ALLOC) != 0;
  if (!alloc)
    want = want_nonalloc;
  else if ((sec_flags & SEC_CODE) != 0)
    want = want_code;
  else if ((sec_flags & SEC_READONLY) != 0)
    want = want_readonly;
  else if ((sec_flags & SEC_THREAD_LOCAL) != 0)
    want = want_tls;
  else if ((sec_flags & SEC_SMALL_DATA) != 0)
    want = want_small_data;
  else if ((sec_flags & SEC_HAS_CONTENTS) != 0)
    want = want_contents;
  else
    want = want_alloc;

  if (want == want_tls) {
    // After the last TLS section of the run, else after the last data
    // section before it; .tbss is treated as loaded.
    bool seen_tls = false;
    // Take .data (0x123), .tdata (0x523) and .tbss (thread-local, allocated, not loaded). A .tdata
    // orphan first settles on .data, moves to .tdata, and stops at .tbss, so it goes after .tdata.
    // A .tbss orphan is compared as if loaded and with contents, passes the stop, and goes after
    // .tbss. With no thread-local section at all, the last loaded section with contents is used.
    for (lang_output_section_statement_type *look = first; look != nullptr; look = look->next_os) {
      flags_of(look, false, &look_flags);
      flagword differ = look_flags ^ (sec_flags | SEC_LOAD | SEC_HAS_CONTENTS);
      if ((differ & (SEC_THREAD_LOCAL | SEC_ALLOC)) == 0) {
        // .tdata and .tbss stay adjacent: a .tdata orphan stops at .tbss.
        if ((look_flags & SEC_LOAD) == 0 && (sec_flags & SEC_LOAD) != 0) break;
        found = look;
        seen_tls = true;
      } else if (seen_tls) {
        break;
      } else if ((differ & (SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD)) == 0) {
        found = look;
      }
    }
    return found;
  }

  // Second pass, again with the last match winning. Each kind leaves out the flags it can tolerate
  // a difference in.
  for (lang_output_section_statement_type *look = first; look != nullptr; look = look->next_os) {
    if (!flags_of(look, true, &look_flags)) continue;
    flagword differ = look_flags ^ sec_flags;
    bool take = false;
    switch (want) {
    case want_code:
      // SEC_READONLY is not compared, so writable and read-only code may follow one another.
      take = (differ & (SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_SMALL_DATA |
                        SEC_THREAD_LOCAL)) == 0;
      break;
    case want_readonly:
      // SEC_CODE is not compared, so read-only data can follow .text when there is no better
      // place. The second half lets small read-only data follow ordinary read-only data; ordinary
      // data still cannot follow a small-data section.
      take = (differ & (SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_SMALL_DATA)) ==
                 0 ||
             ((differ & (SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_READONLY)) == 0 &&
              (look_flags & SEC_SMALL_DATA) == 0);
      break;
    case want_small_data:
      // SEC_SMALL_DATA may differ in the first half, so a small-data orphan can follow .data. The
      // second half lets an orphan without contents follow any small-data section.
      take = (differ & (SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_THREAD_LOCAL)) == 0 ||
             ((look_flags & SEC_SMALL_DATA) != 0 && (sec_flags & SEC_HAS_CONTENTS) == 0);
      break;
    case want_contents:
      take = (differ &
              (SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD | SEC_SMALL_DATA | SEC_THREAD_LOCAL)) == 0;
      break;
    case want_alloc:
      take = (differ & SEC_ALLOC) == 0;
      break;
    case want_nonalloc:
      // Only a statement that holds sections of the same kind: one that is
      // not allocated either (flags 0 say nothing about a statement yet).
      take = (differ & SEC_DEBUGGING) == 0 && (look_flags & SEC_ALLOC) == 0 &&
             (look->zorv_section != nullptr || look->flags != 0);
      break;
    // The thread-local search has already returned above; this case only completes the switch.
    case want_tls:
      break;
    }
    if (take) found = look;
  }

  // The type test may have refused every candidate, so the search is repeated once without it.
  // That call has no match_type and therefore returns here at the latest. It gets no `exact`
  // either, so its result is not recorded as an exact match.
  if (found != nullptr || match_type == nullptr) return found;
  return lang_output_section_find_by_flags(sec, sec_flags, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Statements with the same name

lang_output_section_statement_type *
next_matching_output_section_statement(lang_output_section_statement_type *os, int constraint) {
  // `os` must be the statement embedded in an entry of the output-section hash table, since the
  // entry is recovered by subtracting the member's offset. The name check catches a statement that
  // is not.
  auto *entry = reinterpret_cast<out_section_hash_entry *>(reinterpret_cast<char *>(os) -
                                                           offsetof(out_section_hash_entry, s));
  if (entry->root.string != os->name) qk_internal_error(QK_SOURCE_MODULE, __LINE__);
  // Names are compared as pointers: entries of one name stand next to each other in the bucket and
  // share one string, so the first different pointer ends the search.
  for (zorv_hash_entry *e = entry->root.next; e != nullptr; e = e->next) {
    if (e->string != os->name) break;
    lang_output_section_statement_type *next = &reinterpret_cast<out_section_hash_entry *>(e)->s;
    // A wanted constraint of 0 accepts every statement that is not hidden; hidden ones have a
    // negative constraint, and any other value must match exactly.
    if (constraint == next->constraint || (constraint == 0 && next->constraint >= 0)) return next;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Inserting a new output section

lang_statement_union_type **insert_os_after(lang_statement_union_type *after) {
  // Remembers the first assignment to "." since the last contents. In `.text : {...} . = ALIGN(8);
  // .data : {...}` an orphan placed after .text goes in front of the assignment, so that the
  // assignment still adjusts the address of .data and not that of the orphan.
  lang_statement_union_type **assign = nullptr;
  // After "*ABS*" the first assignment to "." is the script's start address.
  bool ignore_first = after == reinterpret_cast<lang_statement_union_type *>(abs_output_section);
  lang_statement_union_type **where = &after->header.next;
  for (; *where != nullptr; where = &(*where)->header.next) {
    lang_statement_union_type *s = *where;
    switch (s->header.kind) {
    case lang_assignment_statement_enum:
      if (assign == nullptr) {
        const exp_node_type *exp = s->assignment_statement.exp;
        if (exp != nullptr && exp->node_class == exp_assign && exp->u.assign.dst != nullptr &&
            strcmp(exp->u.assign.dst, ".") == 0) {
          if (!ignore_first) assign = where;
          ignore_first = false;
        }
      }
      break;
    case lang_wild_statement_enum:
    case lang_input_section_enum:
    case lang_object_symbols_statement_enum:
    case lang_fill_statement_enum:
    case lang_data_statement_enum:
    case lang_reloc_statement_enum:
    case lang_padding_statement_enum:
    case lang_constructors_statement_enum:
      // An assignment followed by contents belongs to those contents, so it is no longer a place
      // to insert before, and a later assignment cannot be the start address.
      assign = nullptr;
      ignore_first = false;
      break;
    case lang_output_section_statement_enum:
      if (assign != nullptr) {
        const asection *osec = s->output_section_statement.zorv_section;
        // The place before the assignment is used if the next output section is allocated, has no
        // section yet or has no inputs. For an unallocated one with inputs, the orphan goes after
        // the assignment and thus follows its address.
        if (osec == nullptr || osec->map_head.s == nullptr || (osec->flags & SEC_ALLOC) != 0)
          return assign;
      }
      return where;
    case lang_input_statement_enum:
    case lang_address_statement_enum:
    case lang_target_statement_enum:
    case lang_output_statement_enum:
    case lang_group_statement_enum:
    case lang_insert_statement_enum:
      break;
    case lang_input_matcher_enum:
      qk_internal_error(QK_SOURCE_MODULE, __LINE__);
    default:
      break;
    }
  }
  return where;
}

lang_output_section_statement_type *lang_insert_orphan(asection *s, const char *secname,
                                                       int constraint,
                                                       lang_output_section_statement_type *after,
                                                       orphan_save *place, exp_node_type *address,
                                                       lang_statement_list_type *add_child) {
  const bool ordering = command_line.section_ordering_parsing;
  // Stands in for a table row when the caller gives none, so the code below needs no special case;
  // the positions it records are lost on return.
  orphan_save local_place{};
  if (after != nullptr && place == nullptr) place = &local_place;

  lang_statement_list_type add;
  lang_list_init(&add);
  // With a home given, the new statement is collected on the private list `add` and spliced in
  // later. Without one it goes straight onto the current list, that is, to its end.
  if (after != nullptr) push_stat_ptr(&add);

  if (address == nullptr && (relocatable() || (s->flags & (SEC_ALLOC | SEC_LOAD)) == 0))
    address = exp_new_integer(0);

  lang_output_section_statement_type *os = lang_enter_output_section_statement(
      secname, address, normal_section, nullptr, nullptr, nullptr, nullptr, constraint, 0);

  if (add_child == nullptr) add_child = &os->children;
  lang_add_section(add_child, s, nullptr, nullptr, os);

  // An allocated or loaded orphan takes over the memory regions and program headers of the
  // statement it follows. Otherwise it would fall into the default region, away from its
  // neighbours.
  if (after != nullptr && (s->flags & (SEC_ALLOC | SEC_LOAD)) != 0) {
    const char *region =
        after->region != nullptr ? after->region->name_list.name : default_region_name;
    const char *lma_region =
        after->lma_region != nullptr ? after->lma_region->name_list.name : nullptr;
    lang_leave_output_section_statement(nullptr, region, after->phdrs, lma_region);
  } else {
    // Leaves the statement list opened on entering the output section. The second pop further down
    // matches the push of `add`, so the two must stay in step with `after`.
    pop_stat_ptr();
    if (!ordering) {
      os->region = lang_memory_region_lookup(default_region_name, false);
      os->lma_region = nullptr;
      os->phdrs = nullptr;
      os->fill = nullptr;
    }
  }
  if (after == nullptr) return os;
  pop_stat_ptr();

  bool place_after = false;
  asection *snew = os->zorv_section;
  zorv *ofile = link_info.output_zorv;
  if (snew != nullptr && ofile != nullptr) {
    // For the first orphan of a kind, the position is the link behind the section of `after`, or
    // behind the nearest earlier section if that statement has none. "*ABS*" and a search without
    // result leave the link null, which means the front of the list.
    if (place->section_link == nullptr && after != abs_output_section) {
      asection *after_sec = after->zorv_section;
      if (after_sec == nullptr || after_sec->owner == nullptr)
        after_sec = output_prev_sec_find(after);
      if (after_sec != nullptr) place->section_link = &after_sec->next;
    }
    if (place->section_link == nullptr) place->section_link = &ofile->sections;
    // The section now standing at the remembered position; the new one goes in front of it. Null
    // means that the position is the end of the list.
    asection *as = *place->section_link;

    if (as == nullptr) {
      section_list_remove(ofile, snew);
      section_list_insert_after(ofile, ofile->section_last, snew);
    } else {
      note_choice notes{};
      if (output_is_elf() && (is_load_note(s, elf_data(s)) || is_load_note(as, elf_out_data(as))))
        notes = place_by_notes(s, snew, as);
      if (notes.chosen && notes.target != snew) {
        section_list_remove(ofile, snew);
        if (notes.before)
          section_list_insert_before(ofile, notes.target, snew);
        else
          section_list_insert_after(ofile, notes.target, snew);
        // The statement must move along with the section, or addresses would be assigned in
        // another order than the section headers have. place_after makes the splice below work out
        // its links again from the new statement.
        if (lang_output_section_statement_type *st = note_statement(after, notes)) {
          after = st;
          place_after = true;
        }
      } else if (!notes.chosen && as != snew && as->prev != snew) {
        section_list_remove(ofile, snew);
        section_list_insert_before(ofile, as, snew);
      }
    }
    // The next orphan of this kind goes behind this one. The address of the field is kept, not its
    // value, so sections inserted or moved later are seen correctly.
    place->section_link = &snew->next;
  }

  // Nothing to splice if entering the output section added no statement to the list.
  if (add.head != nullptr) {
    if (place->stmt_link == nullptr || place_after) {
      place->stmt_link = insert_os_after(reinterpret_cast<lang_statement_union_type *>(after));
      place->os_chain_link = &after->next_os;
    }
    // With A, B in the list, the link in A and N on `add`: N points to B, A points to N, and the
    // remembered link becomes the one in N. The next orphan of the kind therefore lands between N
    // and B. If the link was the end of the root list, the tail has to move too, or later
    // statements would cut off N.
    lang_statement_union_type **link = place->stmt_link;
    *add.tail = *link;
    if (root_statement_list.tail == link) root_statement_list.tail = add.tail;
    *link = add.head;
    place->stmt_link = add.tail;

    // The new statement went to the end of the chain; it belongs where the
    // orphans of its kind go.
    chain_unlink(os);
    // Read only after chain_unlink, because taking `os` off the end of the chain moves the tail
    // back.
    lang_output_section_statement_type **chain_link = place->os_chain_link;
    if (chain_link == nullptr) chain_link = output_section_chain.tail;
    chain_insert_at(chain_link, os);
    place->os_chain_link = &os->next_os;
  }
  return os;
}

// ---------------------------------------------------------------------------
// INSERT

namespace {

// Moves the output sections of the statements first..last (on the chain)
// after the section of `where`, as INSERT moved their statements.
void move_inserted_sections(lang_output_section_statement_type *first,
                            lang_output_section_statement_type *last,
                            lang_output_section_statement_type *where) {
  zorv *ofile = link_info.output_zorv;
  if (ofile == nullptr) return;
  std::vector<asection *> moved;
  // Collects the sections in chain order, which is the order they will have in the output.
  // Statements without a section of the output file contribute nothing.
  for (lang_output_section_statement_type *os = first; os != nullptr; os = os->next_os) {
    if (os->zorv_section != nullptr && os->zorv_section->owner != nullptr &&
        (moved.empty() || moved.back() != os->zorv_section))
      moved.push_back(os->zorv_section);
    if (os == last) break;
  }
  if (moved.empty()) return;

  asection *target = where->zorv_section;
  if (target == nullptr) target = output_prev_sec_find(where);
  if (target == nullptr || target == moved.back()) return;
  // The absolute section stands for the front of the list.
  if (target->owner == nullptr) target = nullptr;
  // If the target is one of the moved sections, there is no outside position to move to, and the
  // list stays as it is.
  for (asection *m : moved)
    if (m == target) return;

  // One block when the sections lie together from the first to the last.
  asection *first_sec = moved.front();
  asection *last_sec = moved.back();
  bool block = true;
  // Reaching the end means that the last section does not lie behind the first; meeting the target
  // means that it would be cut out as well. Either way the sections are moved singly. Other
  // sections lying between the first and the last travel with the block.
  for (asection *sec = first_sec; sec != last_sec; sec = sec->next)
    if (sec == nullptr || sec == target) {
      block = false;
      break;
    }
  if (block && target == last_sec) block = false;

  if (block) {
    // Trim [first_sec, last_sec] off and put it back after target.
    asection *before = first_sec->prev;
    asection *after = last_sec->next;
    if (before != nullptr)
      before->next = after;
    else
      ofile->sections = after;
    if (after != nullptr)
      after->prev = before;
    else
      ofile->section_last = before;
    // Must be read after the block is cut out. If the target stood directly before the block, its
    // next was first_sec until then, and last_sec would be linked back to first_sec.
    asection *next = target != nullptr ? target->next : ofile->sections;
    first_sec->prev = target;
    last_sec->next = next;
    if (target != nullptr)
      target->next = first_sec;
    else
      ofile->sections = first_sec;
    if (next != nullptr)
      next->prev = last_sec;
    else
      ofile->section_last = last_sec;
    return;
  }
  // Each section goes behind the one moved before it, which keeps the order of the statements
  // whatever the old positions were.
  asection *at = target;
  for (asection *m : moved) {
    section_list_remove(ofile, m);
    section_list_insert_after(ofile, at, m);
    at = m;
  }
}

void restore_run(lang_output_section_statement_type *first,
                 lang_output_section_statement_type *last) {
  for (lang_output_section_statement_type *os = first; os != nullptr; os = os->next_os) {
    // The formula undoes itself: 0 becomes -2, and -2 becomes 0 again. Every constraint from 0 up
    // turns negative while hidden. With a null `first` nothing happens.
    os->constraint = -2 - os->constraint;
    if (os == last) break;
  }
}

// The first statement of that name that INSERT processing does not hide.
lang_output_section_statement_type *find_visible(const char *name) {
  lang_output_section_statement_type *os =
      lang_output_section_statement_lookup(name, lang_constraint_none, 0);
  if (os != nullptr && os->constraint < 0)
    os = next_matching_output_section_statement(os, lang_constraint_none);
  return os;
}

// Everything between `start` and an INSERT is the run which that INSERT moves. The statements met
// on the way are hidden, so that neither the name lookup nor the step backwards for BEFORE can
// choose one of them as the anchor.
void process_insert_list(lang_statement_union_type **start, lang_statement_list_type *list) {
  lang_output_section_statement_type *first_os = nullptr;
  lang_output_section_statement_type *last_os = nullptr;

  lang_statement_union_type **s = start;
  while (*s != nullptr) {
    lang_statement_union_type *stmt = *s;
    if (stmt->header.kind == lang_output_section_statement_enum) {
      // Hidden from lookups until it has been moved.
      lang_output_section_statement_type *os = &stmt->output_section_statement;
      os->constraint = -2 - os->constraint;
      if (first_os == nullptr) first_os = os;
      last_os = os;
    } else if (stmt->header.kind == lang_group_statement_enum) {
      // A group is a list of its own, with its own runs: an INSERT inside it moves only statements
      // of the group.
      process_insert_list(&stmt->group_statement.children.head, &stmt->group_statement.children);
    } else if (stmt->header.kind == lang_insert_statement_enum) {
      lang_insert_statement_type *ins = &stmt->insert_statement;
      if (link_info.non_contiguous_regions)
        info_stderr("warning: INSERT statement in linker script is incompatible with "
                    "--enable-non-contiguous-regions.\n");

      lang_output_section_statement_type *where = find_visible(ins->where);
      // Insertion always works "after", so BEFORE is turned into "after the nearest earlier
      // visible statement".
      if (where != nullptr && ins->is_before) {
        do
          where = where->prev_os;
        while (where != nullptr && where->constraint < 0);
      }
      if (where == nullptr) {
        info_stderr("%F%P: %s not found for insert\n", ins->where);
        return;
      }

      if (last_os != nullptr) {
        // Cut the run out of the chain and link it in after `where`.
        lang_output_section_statement_type *prev = first_os->prev_os;
        lang_output_section_statement_type *next = last_os->next_os;
        lang_output_section_statement_type **prev_link =
            prev != nullptr ? &prev->next_os : &output_section_chain.head;
        *prev_link = next;
        if (next != nullptr)
          next->prev_os = prev;
        else
          output_section_chain.tail = prev_link;
        // Read after the run has been cut out. If `where` stood directly before the run, its
        // next_os was first_os until then, and the chain would close into a loop.
        lang_output_section_statement_type *where_next = where->next_os;
        last_os->next_os = where_next;
        if (where_next != nullptr)
          where_next->prev_os = last_os;
        else
          output_section_chain.tail = &last_os->next_os;
        first_os->prev_os = where;
        where->next_os = first_os;

        // The statements have reached their place and become visible again, so that a later INSERT
        // can name them.
        restore_run(first_os, last_os);
        move_inserted_sections(first_os, last_os, where);
      }

      lang_statement_union_type *after = reinterpret_cast<lang_statement_union_type *>(where);
      // Right after "*ABS*" the run itself would be the place: go from the
      // INSERT instead, so that the statements are not lost.
      if (where == abs_output_section && first_os != nullptr && where->next_os == first_os)
        after = stmt;
      lang_statement_union_type **ptr = insert_os_after(after);

      if (s == start) {
        // Nothing before the INSERT to move: it only leaves the list.
        *s = stmt->header.next;
      } else {
        // A place inside the statements being moved would make a cycle.
        for (lang_statement_union_type **link = &(*start)->header.next; link != s;
             link = &(*link)->header.next)
          if (link == ptr) {
            ptr = insert_os_after(stmt);
            break;
          }
        if (ptr == s) ptr = insert_os_after(stmt);
        // Right after the INSERT is where the moved statements stand now.
        if (ptr == &stmt->header.next) ptr = start;

        // With A, B, INSERT, C, D and `ptr` as the link in C: start points to C, B to D, and C to
        // A, which gives C, A, B, D without the INSERT. If `ptr` is `start` itself, A and B stay
        // where they are and only the INSERT drops out.
        lang_statement_union_type *first = *start;
        *start = stmt->header.next;
        *s = *ptr;
        *ptr = first;
      }
      // The last statement may have changed. The target link can lie in the root list even when a
      // group's list is being processed, so the root's tail is worked out again as well.
      fix_list_tail(list);
      if (list != &root_statement_list) fix_list_tail(&root_statement_list);
      // Begins a new run at the head of the changed list. Each such round has removed one INSERT,
      // so the restarts come to an end.
      s = start;
      first_os = nullptr;
      last_os = nullptr;
      continue;
    }
    s = &(*s)->header.next;
  }
  // No INSERT followed these statements: they stay where they are and only become visible again.
  restore_run(first_os, last_os);
}

} // namespace

void process_insert_statements(lang_statement_union_type **start) {
  process_insert_list(start, &root_statement_list);
}

// ---------------------------------------------------------------------------
// Sections linked to discarded sections

namespace {

bool is_discarded(const asection *sec) {
  // Discarded means assigned to the absolute section. Merged and symbols-only sections are not
  // counted, even if they are assigned to it.
  return !zorv_is_abs_section(sec) && sec->output_section != nullptr &&
         zorv_is_abs_section(sec->output_section) && sec->sec_info_type != SEC_INFO_TYPE_MERGE &&
         sec->sec_info_type != SEC_INFO_TYPE_JUST_SYMS;
}

asection *linked_to_of(const asection *sec) {
  const elf_section_data *d = elf_data(sec);
  if (d == nullptr || (d->this_hdr.sh_flags & SHF_LINK_ORDER) == 0) return nullptr;
  return d->linked_to;
}

} // namespace

void qkorphan_elf_before_place_orphans() {
  std::vector<const asection *> visited;
  for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr; f = f->next_loaded) {
    zorv *zfile = f->the_zorv;
    if (!is_elf_file(zfile) || zfile->section_count == 0 || f->flags.just_syms) continue;
    for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
      // Chains are short; the visited list only guards against a loop.
      visited.clear();
      // Follows the links over several steps: if A is linked to B and B to a discarded C, A is
      // dropped even when B has not been visited yet. A section that comes up again, or the start
      // itself, ends the walk.
      for (asection *linked = linked_to_of(sec); linked != nullptr; linked = linked_to_of(linked)) {
        bool seen = false;
        for (const asection *v : visited)
          seen |= v == linked;
        if (seen || linked == sec) break;
        visited.push_back(linked);
        if (is_discarded(linked)) {
          // Replaces any earlier assignment. As the output section is no longer null,
          // lang_place_orphans will not treat the section as an orphan, so this function has to
          // run before it.
          sec->output_section = zorv_abs_section_ptr;
          sec->flags |= SEC_EXCLUDE;
          break;
        }
      }
    }
  }
}

// Needed before another link in the same process, since the rows still point at statements and
// sections of the previous one. Clearing the ready flag makes the next placement fill the table
// again.
void qkorphan_elf_reset() {
  orphan_table_ready = false;
  first_orphan_note = nullptr;
  for (orphan_save &row : qkelf_orphan_table)
    row = {};
}
