// Property notes: reading each input's ".note.gnu.property", merging the
// inputs' lists into the output's note, writing a list back, and rewriting a
// note for the other ELF class (see elf-properties.h).
#include "objfile/elf/elf-properties.h"

#include "objfile/core/libzorv.h"
#include "objfile/core/linker.h"
#include "objfile/core/section.h"

#include <cstdlib>
#include <cstring>

namespace {

// Parsing turns a note's descriptor into a list on the file, and merging, sizing, writing and
// class conversion then work from that list, not from the note's bytes. At link time one input
// becomes the holder: the other inputs' lists are folded into its list one after another, the
// result is written as its section contents, and the merged inputs' own note sections are dropped.
// An entry's pr_kind carries its state: it must be property_number to be written, while
// property_remove keeps it out of both the size and the output. Notes must be parsed before the
// merge, and a conversion needs the output section's size set first.
const char *const property_section_name = ".note.gnu.property";

bool is_64(const zorv *zfile) {
  return get_elf_backend_data(zfile)->s->elfclass == ELFCLASS64;
}

unsigned property_align(const zorv *zfile) {
  return is_64(zfile) ? 8 : 4;
}

bool is_and_type(uint32_t type) {
  return type >= GNU_PROPERTY_UINT32_AND_LO && type <= GNU_PROPERTY_UINT32_AND_HI;
}
bool is_or_type(uint32_t type) {
  return type >= GNU_PROPERTY_UINT32_OR_LO && type <= GNU_PROPERTY_UINT32_OR_HI;
}
bool is_processor_type(uint32_t type) {
  return type >= GNU_PROPERTY_LOPROC && type <= GNU_PROPERTY_HIPROC;
}

// The data size a property has in a note of the given alignment: the stack
// size is as wide as the class's words.
unsigned written_datasz(const elf_property &p, unsigned align) {
  // The stored pr_datasz is passed over for the stack size because the list may be written for the
  // other class: a value read as 8 bytes from an ELFCLASS64 file takes 4 in an ELFCLASS32 note.
  return p.pr_type == GNU_PROPERTY_STACK_SIZE ? align : p.pr_datasz;
}

uint64_t round_up(uint64_t value, unsigned align) {
  // With align 8 a size of 4 gives 8, 8 stays 8, and 0 stays 0, so an entry without data gets no
  // padding.
  return (value + align - 1) / align * align;
}

// The note's size: header and name, then each kept entry padded to `align`.
uint64_t note_size(const elf_property_list *list, unsigned align) {
  // The 16 bytes are three 4-byte words (name size, descriptor size, note type) and the 4-byte
  // name. A stack size plus one 4-byte mask makes 16 + 16 + 16 = 48 at align 8, and 16 + 12 + 12 =
  // 40 at align 4. The writer lays out entries by the same rule, so the two must change together.
  uint64_t size = 16;
  for (; list != nullptr; list = list->next)
    if (list->property.pr_kind != property_remove)
      size += 8 + round_up(written_datasz(list->property, align), align);
  return size;
}

void corrupt_size_warning(zorv *zfile, const Elf_Internal_Note *note) {
  _zorv_error_handler("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) size: %#lx", zfile,
                      long(note->type), (unsigned long)note->descsz);
}

void unsupported_warning(zorv *zfile, const Elf_Internal_Note *note, uint32_t type) {
  _zorv_error_handler("warning: %pB: unsupported GNU_PROPERTY_TYPE (%ld) type: 0x%x", zfile,
                      long(note->type), type);
}

// A corrupt property: the file's whole list goes, so that half a note does
// not take part in the merge.
bool drop_list(zorv *zfile) {
  // Returns false so that the parser can drop the list and report failure in one statement.
  // Entries from an earlier note of the same file go too, since they share the list.
  elf_tdata(zfile)->properties = nullptr;
  return false;
}

bool is_elf(const zorv *zfile) {
  return zorv_get_flavour(zfile) == zorv_target_elf_flavour;
}

// The property note section made for the input chosen to hold the output's
// note when no input has one.
asection *make_property_section(zorv_link_info *info, zorv *holder) {
  asection *sec = zorv_make_section_with_flags(holder, property_section_name,
                                               SEC_ALLOC | SEC_LOAD | SEC_IN_MEMORY | SEC_READONLY |
                                                   SEC_HAS_CONTENTS | SEC_DATA);
  if (sec == nullptr) {
    info->callbacks->error_printf("%F%P: failed to create GNU property section\n");
    return nullptr;
  }
  // The power of two that matches property_align: 3 for 8-byte alignment, 2 for 4-byte.
  sec->alignment_power = is_64(holder) ? 3 : 2;
  elf_section_data_of(sec)->this_hdr.sh_type = SHT_NOTE;
  return sec;
}

void discard_section(asection *sec) {
  // Pointing output_section at the absolute section keeps the input section out of the output. A
  // null section is accepted, so callers can pass a lookup result straight in.
  if (sec != nullptr) sec->output_section = zorv_abs_section_ptr;
}

// Merges one input property (or its absence) into the holder's. True when
// the holder's property changed.
bool elf_merge_gnu_properties(zorv_link_info *info, zorv *holder, zorv *input, elf_property *aprop,
                              elf_property *bprop) {
  // The back end is the output's, so one set of rules applies whichever input is being merged.
  const elf_backend_data *bed = get_elf_backend_data(info->output_zorv);
  // At least one of the two properties must be given. Past the processor hook aprop is used
  // without a check, so a null aprop is allowed for processor types with a hook alone.
  uint32_t type = aprop != nullptr ? aprop->pr_type : bprop->pr_type;

  if (is_processor_type(type) && bed->merge_gnu_properties != nullptr)
    return bed->merge_gnu_properties(info, holder, input, aprop, bprop);

  switch (type) {
  // These two carry no number. Being in the holder is enough to keep them, whether or not the
  // input has them.
  case GNU_PROPERTY_NO_COPY_ON_PROTECTED:
  case GNU_PROPERTY_MEMORY_SEAL:
    return false;
  case GNU_PROPERTY_STACK_SIZE:
    // The largest request wins, and an input that states no stack size leaves the holder's value
    // alone.
    if (bprop != nullptr && bprop->number > aprop->number) {
      aprop->number = bprop->number;
      return true;
    }
    return false;
  default:
    break;
  }

  if (is_and_type(type)) {
    // An input that lacks an AND property counts as having none of its features, so the whole
    // property goes. One such input is enough to clear it for the output.
    if (bprop == nullptr) {
      aprop->pr_kind = property_remove;
      return true;
    }
    uint64_t old = aprop->number;
    aprop->number = uint32_t(aprop->number & bprop->number);
    // Holder 0x3 with input 0x1 leaves 0x1, while holder 0x2 with input 0x1 leaves 0, and a mask
    // with no bits is removed instead of being written as zero.
    if (aprop->number == 0) aprop->pr_kind = property_remove;
    return aprop->number != old || aprop->pr_kind == property_remove;
  }
  if (is_or_type(type)) {
    uint64_t old = aprop->number;
    // A missing input property changes nothing here, unlike the AND case: holder 0x1 stays 0x1.
    // Removal happens when the result is zero, so a holder that started at 0 is dropped if the
    // input adds no bit.
    if (bprop != nullptr) aprop->number = uint32_t(aprop->number | bprop->number);
    if (aprop->number == 0) aprop->pr_kind = property_remove;
    return aprop->number != old || aprop->pr_kind == property_remove;
  }
  ZORV_FAIL();
}

// Puts a copy of `prop` into the holder's list, in type order; the holder
// must not have the type.
void add_to_holder(zorv *holder, const elf_property &prop) {
  // The lookup below would hand back an existing entry, and the assignment after it would
  // overwrite that entry's merged value, so a duplicate type stops the program first.
  for (elf_property_list *p = elf_tdata(holder)->properties; p != nullptr; p = p->next)
    if (p->property.pr_type == prop.pr_type) ZORV_FAIL();
  elf_property *copy = _zorv_elf_get_property(holder, prop.pr_type, prop.pr_datasz);
  *copy = prop;
}

// Works in two passes. The first walks the holder's entries and takes each matching entry off the
// input's list, so what is left for the second pass is what the holder lacked. The unlinking can
// alter the input's own nodes, so its list should not be counted on as complete afterwards.
void elf_merge_gnu_property_list(zorv_link_info *info, zorv *holder, zorv *input,
                                 elf_property_list **listp) {
  const elf_backend_data *bed = get_elf_backend_data(info->output_zorv);
  const zorv_link_callbacks *cb = info->callbacks;

  // lp points at the link leading to the current node, which lets an entry be unlinked without a
  // special case for the head of the list.
  for (elf_property_list **lp = &elf_tdata(holder)->properties; *lp != nullptr;) {
    elf_property_list *p = *lp;
    if (p->property.pr_kind == property_remove) {
      lp = &p->next;
      continue;
    }
    uint32_t type = p->property.pr_type;
    // Each input property is used once: take it off the input's list.
    elf_property_list *match = nullptr;
    for (elf_property_list **ip = listp; *ip != nullptr; ip = &(*ip)->next) {
      if ((*ip)->property.pr_type == type) {
        match = *ip;
        *ip = match->next;
        break;
      }
      // Both lists ascend by type, so a larger type means the input does not have this one.
      if ((*ip)->property.pr_type > type) break;
    }
    elf_property *in = match != nullptr ? &match->property : nullptr;
    // The merge overwrites the number in place, so the old value and kind are saved for the map
    // file messages.
    uint64_t old = p->property.number;
    bool was_number = p->property.pr_kind == property_number;

    elf_merge_gnu_properties(info, holder, input, &p->property, in);

    if (p->property.pr_kind == property_remove) {
      if (info->map_file_wanted) {
        if (was_number) {
          if (in != nullptr)
            cb->map_printf("Removed property %W to merge %pB (0x%v) and %pB (0x%v)\n",
                           zorv_vma(type), holder, zorv_vma(old), input, zorv_vma(in->number));
          else
            cb->map_printf("Removed property %W to merge %pB (0x%v) and %pB (not found)\n",
                           zorv_vma(type), holder, zorv_vma(old), input);
        } else if (in != nullptr) {
          cb->map_printf("Removed property %W to merge %pB and %pB\n", zorv_vma(type), holder,
                         input);
        } else {
          cb->map_printf("Removed property %W to merge %pB and %pB (not found)\n", zorv_vma(type),
                         holder, input);
        }
      }
      *lp = p->next;
      // lp stays where it is, because the link it points at already leads to the next entry.
      continue;
    }

    if (p->property.pr_kind == property_number) {
      if (in != nullptr) {
        if (p->property.number != old || in->number != old)
          cb->map_printf("Updated property %W (0x%v) to merge %pB (0x%v) and %pB (0x%v)\n",
                         zorv_vma(type), zorv_vma(p->property.number), holder, zorv_vma(old), input,
                         zorv_vma(in->number));
      } else if (p->property.number != old) {
        cb->map_printf("Updated property %W (%v) to merge %pB (0x%v) and %pB (not found)\n",
                       zorv_vma(type), zorv_vma(p->property.number), holder, zorv_vma(old), input);
      }
    }
    lp = &p->next;
  }

  // What only the input has.
  for (elf_property_list *p = *listp; p != nullptr; p = p->next) {
    const elf_property &prop = p->property;
    uint32_t type = prop.pr_type;
    // With no holder entry the back end decides alone: it gets a null aprop and a copy it may
    // change, and true means the copy joins the holder's list.
    if (is_processor_type(type) && bed->merge_gnu_properties != nullptr) {
      elf_property copy = prop;
      if (bed->merge_gnu_properties(info, holder, input, nullptr, &copy))
        add_to_holder(holder, copy);
      continue;
    }
    // These types hold for the output even if a single input has them. An AND property falls
    // through and is left out, since the holder, standing for the inputs merged so far, does not
    // have it.
    if (type == GNU_PROPERTY_STACK_SIZE || type == GNU_PROPERTY_NO_COPY_ON_PROTECTED ||
        type == GNU_PROPERTY_MEMORY_SEAL || (is_or_type(type) && prop.number != 0)) {
      add_to_holder(holder, prop);
      // The flag is kept beside the list, and the end of the link preparation reads the flag, so
      // it has to follow the property into the holder.
      if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) elf_tdata(holder)->no_copy_on_protected = 1;
      continue;
    }
    // A type still listed in the holder as removed gets no second message.
    bool holder_removed = false;
    for (elf_property_list *h = elf_tdata(holder)->properties; h != nullptr; h = h->next)
      if (h->property.pr_type == type && h->property.pr_kind == property_remove)
        holder_removed = true;
    if (holder_removed) continue;
    if (prop.pr_kind == property_number)
      cb->map_printf("Removed property %W to merge %pB (not found) and %pB (0x%v)\n",
                     zorv_vma(type), holder, input, zorv_vma(prop.number));
    else
      cb->map_printf("Removed property %W to merge %pB and %pB\n", zorv_vma(type), holder, input);
  }
}

} // namespace

// Walks to the first entry of the same or a larger type and links a new node in front of the
// larger one: asking for 2 in a list of 1 and 3 gives 1, 2, 3. The merge stops its searches early
// on the strength of this order. Running out of memory ends the program, so callers use the result
// without a null check.
elf_property *_zorv_elf_get_property(zorv *zfile, unsigned int type, unsigned int datasz) {
  if (!is_elf(zfile)) ZORV_FAIL();
  elf_property_list **lp = &elf_tdata(zfile)->properties;
  for (; *lp != nullptr; lp = &(*lp)->next) {
    elf_property &p = (*lp)->property;
    if (p.pr_type == type) {
      if (datasz > p.pr_datasz) p.pr_datasz = datasz;
      return &p;
    }
    if (p.pr_type > type) break;
  }
  auto *node = static_cast<elf_property_list *>(zorv_zalloc(zfile, sizeof(elf_property_list)));
  if (node == nullptr) {
    _zorv_error_handler("%pB: out of memory in _zorv_elf_get_property", zfile);
    exit(1);
  }
  node->property.pr_type = type;
  node->property.pr_datasz = datasz;
  node->next = *lp;
  *lp = node;
  return &node->property;
}

bool _zorv_elf_parse_gnu_properties(zorv *zfile, Elf_Internal_Note *note) {
  const elf_backend_data *bed = get_elf_backend_data(zfile);
  const zorv_target *target = zfile->target;
  unsigned align = property_align(zfile);
  auto *ptr = reinterpret_cast<zorv_byte *>(note->descdata);
  uint64_t remaining = note->descsz;

  // The smallest descriptor is one entry header of 8 bytes, a type and a data size. The
  // multiple-of-align test is also what lets the padded steps below end exactly at the end.
  if (note->descsz < 8 || note->descsz % align != 0) {
    corrupt_size_warning(zfile, note);
    return false;
  }

  while (remaining != 0) {
    // This can happen at align 4: a 12-byte descriptor whose first entry has no data leaves 4
    // bytes, too few for another header. At align 8 the remainder is a multiple of 8 each time
    // round.
    if (remaining < 8) {
      corrupt_size_warning(zfile, note);
      return false;
    }
    uint32_t type = uint32_t(target->zorv_h_getx32(ptr));
    uint32_t datasz = uint32_t(target->zorv_h_getx32(ptr + 4));
    ptr += 8;
    remaining -= 8;
    // This must come before any branch reads at ptr, as it proves that the stated data lies inside
    // the descriptor.
    if (datasz > remaining) {
      _zorv_error_handler("warning: %pB: corrupt GNU_PROPERTY_TYPE (%ld) type (0x%x) datasz: 0x%x",
                          zfile, long(note->type), type, datasz);
      return drop_list(zfile);
    }

    if (type == GNU_PROPERTY_MEMORY_SEAL) {
      if (datasz != 0) {
        _zorv_error_handler("warning: %pB: corrupt memory sealing size: 0x%x", zfile, datasz);
        return drop_list(zfile);
      }
      _zorv_elf_get_property(zfile, type, datasz)->pr_kind = property_number;
    } else if (type == GNU_PROPERTY_NO_COPY_ON_PROTECTED) {
      if (datasz != 0) {
        _zorv_error_handler("warning: %pB: corrupt no copy on protected size: 0x%x", zfile, datasz);
        return drop_list(zfile);
      }
      _zorv_elf_get_property(zfile, type, datasz)->pr_kind = property_number;
      elf_tdata(zfile)->no_copy_on_protected = 1;
    } else if (type == GNU_PROPERTY_STACK_SIZE) {
      // The value is one word of the file's class, so the right size equals the alignment: 8 or 4
      // bytes.
      if (datasz != align) {
        _zorv_error_handler("warning: %pB: corrupt stack size: 0x%x", zfile, datasz);
        return drop_list(zfile);
      }
      elf_property *p = _zorv_elf_get_property(zfile, type, datasz);
      p->number = align == 8 ? target->zorv_h_getx64(ptr) : target->zorv_h_getx32(ptr);
      p->pr_kind = property_number;
    } else if (is_and_type(type) || is_or_type(type)) {
      if (datasz != 4) {
        _zorv_error_handler("error: %pB: <corrupt property (0x%x) size: 0x%x>", zfile, type,
                            datasz);
        return drop_list(zfile);
      }
      elf_property *p = _zorv_elf_get_property(zfile, type, datasz);
      // Two notes of one file add up.
      p->number |= target->zorv_h_getx32(ptr);
      p->pr_kind = property_number;
      // The bit is tested on the combined number, so it counts whichever of the file's notes set
      // it. Indirect external access also sets the no-copy flag, even when the file has no
      // property of that type.
      if (type == GNU_PROPERTY_1_NEEDED &&
          (p->number & GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS) != 0) {
        elf_tdata(zfile)->indirect_extern_access = 1;
        elf_tdata(zfile)->no_copy_on_protected = 1;
      }
    } else if (type < GNU_PROPERTY_LOPROC) {
      // An unknown type is reported and stepped over by its data size; the rest of the note is
      // still read.
      unsupported_warning(zfile, note, type);
    } else if (bed->elf_machine_code != 0) {
      // Generic targets skip the processor and user ranges silently.
      if (type < GNU_PROPERTY_LOUSER && bed->parse_gnu_properties != nullptr) {
        elf_property_kind kind = bed->parse_gnu_properties(zfile, type, ptr, datasz);
        if (kind == property_corrupt) return drop_list(zfile);
        if (kind == property_ignored) unsupported_warning(zfile, note, type);
      } else {
        unsupported_warning(zfile, note, type);
      }
    }

    // The descriptor is a multiple of the alignment and every entry so far
    // was too, so the padded data never runs past the end.
    uint64_t step = round_up(datasz, align);
    // A 4-byte value in an ELFCLASS64 note has datasz 4 but moves ptr by 8. `remaining` is
    // unsigned and the loop ends at exactly 0, so a step larger than it would wrap around and keep
    // the loop reading.
    if (step > remaining) step = remaining;
    ptr += step;
    remaining -= step;
  }
  return true;
}

void elf_write_gnu_properties(zorv_link_info *info, zorv *zfile, zorv_byte *buf,
                              elf_property_list *list, unsigned int size, unsigned int align) {
  const zorv_target *target = zfile->target;
  // A buffer too small for the list is a fault of the caller's sizing.
  if (size < 16 || note_size(list, align) > size) ZORV_FAIL();
  target->zorv_h_putx32(4, buf);
  // The descriptor size leaves out the 16 bytes of header and name: a 64-bit note with one stack
  // size is 32 bytes long and stores 16 here.
  target->zorv_h_putx32(size - 16, buf + 4);
  target->zorv_h_putx32(NT_GNU_PROPERTY_TYPE_0, buf + 8);
  // Four bytes are copied so that the terminating null goes along, matching the name size of 4
  // written above.
  memcpy(buf + 12, "GNU", 4);
  zorv_byte *p = buf + 16;

  for (; list != nullptr; list = list->next) {
    const elf_property &prop = list->property;
    if (prop.pr_kind == property_remove) continue;
    // An entry that was made but not given a value is still property_unknown, and has nothing
    // valid to write.
    if (prop.pr_kind != property_number) ZORV_FAIL();
    unsigned datasz = written_datasz(prop, align);
    target->zorv_h_putx32(prop.pr_type, p);
    target->zorv_h_putx32(datasz, p + 4);
    p += 8;
    switch (datasz) {
    case 0:
      break;
    case 4:
      target->zorv_h_putx32(prop.number, p);
      // A conversion passes a null info, so it leaves the location recorded by the link as it was.
      if (info != nullptr && prop.pr_type == GNU_PROPERTY_1_NEEDED) info->needed_1_location = p;
      break;
    case 8:
      target->zorv_h_putx64(prop.number, p);
      break;
    default:
      ZORV_FAIL();
    }
    uint64_t padded = round_up(datasz, align);
    // The padding is cleared here, so the output does not depend on what the buffer held: a 4-byte
    // value at align 8 is followed by 4 zero bytes.
    memset(p + datasz, 0, padded - datasz);
    p += padded;
  }
}

// Picks the holder, adds what the link options ask for, folds in the other inputs, applies the
// stack size and the back end's fixup, and then sizes and writes the note. The order matters: the
// size is taken from the final list, and the contents are written after the last change to a
// number.
zorv *_zorv_elf_link_prepare_gnu_properties(zorv_link_info *info) {
  zorv *output = info->output_zorv;
  const elf_backend_data *obed = get_elf_backend_data(output);
  unsigned char elfclass = obed->s->elfclass;
  uint32_t machine = obed->elf_machine_code;
  const zorv_link_callbacks *cb = info->callbacks;

  auto matches_output = [&](zorv *zfile) {
    const elf_backend_data *bed = get_elf_backend_data(zfile);
    return bed->elf_machine_code == machine && bed->s->elfclass == elfclass;
  };

  zorv *holder = nullptr;
  zorv *fallback = nullptr;
  bool has_properties = false;
  for (zorv *in = info->input_zorvs; in != nullptr; in = in->link.next) {
    if (!is_elf(in) || (in->flags & FILE_DYNAMIC) != 0 || !matches_output(in)) continue;
    // Overwritten at each match, so without an early stop it ends as the last matching input.
    fallback = in;
    if (elf_tdata(in)->properties != nullptr) {
      has_properties = true;
      if (zorv_get_section_by_name(in, property_section_name) != nullptr) {
        // The same input was just stored in fallback, so both now name one file. ensure_holder
        // keeps this true when it chooses the holder itself.
        holder = in;
        break;
      }
    }
  }

  // The note the link itself asks for goes to the last matching input when
  // no input brought one.
  auto ensure_holder = [&]() {
    if (holder == nullptr) {
      make_property_section(info, fallback);
      holder = fallback;
    }
    has_properties = true;
  };

  if (info->indirect_extern_access > 0 && fallback != nullptr) {
    ensure_holder();
    elf_property *p = _zorv_elf_get_property(holder, GNU_PROPERTY_1_NEEDED, 4);
    // property_unknown means the entry was made by the call above, so it needs both a number and a
    // kind. An entry from the input keeps its other bits.
    if (p->pr_kind == property_unknown) {
      p->number = GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS;
      p->pr_kind = property_number;
    } else {
      p->number |= GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS;
    }
  }

  if (fallback != nullptr) {
    if (info->memory_seal) {
      ensure_holder();
      elf_property *p = _zorv_elf_get_property(holder, GNU_PROPERTY_MEMORY_SEAL, 0);
      if (p->pr_kind != property_number) p->pr_kind = property_number;
    } else {
      for (elf_property_list **lp = &elf_tdata(fallback)->properties; *lp != nullptr;
           lp = &(*lp)->next) {
        if ((*lp)->property.pr_type == GNU_PROPERTY_MEMORY_SEAL) {
          *lp = (*lp)->next;
          break;
        }
      }
    }
  }

  if (!has_properties) return nullptr;

  cb->map_printf("\nMerging program properties\n\n");

  for (zorv *in = info->input_zorvs; in != nullptr; in = in->link.next) {
    if (in == holder) continue;
    if ((in->flags & (FILE_DYNAMIC | FILE_LINKER_CREATED | FILE_PLUGIN)) != 0) continue;
    bool elf_input = is_elf(in);
    elf_property_list *list = nullptr;
    // A non-ELF input, or one for another machine, is merged with an empty list. It therefore
    // counts as lacking every AND feature and clears those from the holder.
    if (elf_input && get_elf_backend_data(in)->elf_machine_code == machine)
      list = elf_tdata(in)->properties;
    bool had_list = elf_input && elf_tdata(in)->properties != nullptr;
    if (holder != nullptr) elf_merge_gnu_property_list(info, holder, in, &list);
    // had_list was taken before the merge, which may have emptied the working list. The note's
    // content now lives in the holder, so this copy is left out of the output.
    if (had_list) discard_section(zorv_get_section_by_name(in, property_section_name));
  }

  if (holder == nullptr) return nullptr;

  asection *sec = zorv_get_section_by_name(holder, property_section_name);
  if (sec == nullptr) ZORV_FAIL();
  elf_object_data *tdata = elf_tdata(holder);

  // The link's stack size can raise the merged value but not lower it: a request of 0x200000 over
  // 0x100000 gives 0x200000, and the reverse keeps the larger. Asking for one also puts an entry
  // in the list, so the empty-list exit belongs to the other branch.
  if (info->stacksize > 0) {
    elf_property *p =
        _zorv_elf_get_property(holder, GNU_PROPERTY_STACK_SIZE, elfclass == ELFCLASS64 ? 8 : 4);
    if (p->pr_kind == property_number) {
      if (uint64_t(info->stacksize) > p->number) p->number = uint64_t(info->stacksize);
    } else {
      p->number = uint64_t(info->stacksize);
      p->pr_kind = property_number;
    }
  } else if (tdata->properties == nullptr) {
    discard_section(sec);
    return nullptr;
  }

  // The hook gets the address of the list head and may empty the list, so emptiness is tested
  // again before anything is sized.
  if (obed->fixup_gnu_properties != nullptr) obed->fixup_gnu_properties(info, &tdata->properties);
  if (tdata->properties == nullptr) {
    discard_section(sec);
    return nullptr;
  }

  unsigned align = elfclass == ELFCLASS64 ? 8 : 4;
  uint64_t size = note_size(tdata->properties, align);
  auto *contents = static_cast<zorv_byte *>(zorv_zalloc(holder, size));
  if (contents == nullptr) {
    cb->error_printf("%F%P: failed to create GNU property section\n");
    return nullptr;
  }
  sec->size = size;

  // Zero means the feature is off, so the bit is cleared from the merged note; a negative value
  // means undecided, so a bit set by the inputs turns the feature on. The entry itself stays in
  // the list either way, so the size computed above still holds.
  if (info->indirect_extern_access <= 0) {
    for (elf_property_list *p = tdata->properties; p != nullptr; p = p->next) {
      if (p->property.pr_type != GNU_PROPERTY_1_NEEDED) continue;
      if (info->indirect_extern_access == 0)
        p->property.number &= ~uint64_t(GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS);
      else if ((p->property.number & GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS) != 0)
        info->indirect_extern_access = 1;
      break;
    }
  }

  elf_write_gnu_properties(info, holder, contents, tdata->properties, unsigned(size), align);
  elf_section_data_of(sec)->this_hdr.contents = contents;

  if (tdata->no_copy_on_protected) info->extern_protected_data = 0;
  // Tested after the loop above, so it covers both a feature asked for by the link and one
  // switched on by the merged note.
  if (info->indirect_extern_access > 0) {
    info->nocopyreloc = 2;
    info->extern_protected_data = 0;
  }
  return holder;
}

zorv_size_type _zorv_elf_converted_property_size(zorv *in, zorv *out) {
  // The input's list is measured with the output's alignment: a lone stack size takes 32 bytes for
  // ELFCLASS64 and 28 for ELFCLASS32.
  return note_size(elf_tdata(in)->properties, property_align(out));
}

bool _zorv_elf_convert_property_contents(zorv *in, asection *in_section, zorv *out, zorv_byte **buf,
                                         zorv_size_type *size) {
  unsigned align = property_align(out);
  asection *out_section = in_section->output_section;
  out_section->alignment_power = align == 8 ? 3 : 2;
  // The size is read from the output section, not computed here, so that section must be sized
  // before this call.
  zorv_size_type new_size = out_section->size;
  // The list written for the output's class must fit what the output
  // section was sized for, or the write would run past the buffer.
  if (note_size(elf_tdata(in)->properties, align) > new_size || new_size > UINT32_MAX) {
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  // The buffer is reused when the input section was at least as large, which relies on *buf
  // holding in_section->size bytes. It must come from malloc, since it is freed here when too
  // small.
  if (*buf == nullptr || in_section->size < new_size) {
    free(*buf);
    *buf = static_cast<zorv_byte *>(zorv_malloc(new_size));
    if (*buf == nullptr) return false;
  }
  *size = new_size;
  // A reused buffer still holds the note in the old layout, so it is cleared before the new one is
  // built from the property list.
  memset(*buf, 0, new_size);
  elf_write_gnu_properties(nullptr, out, *buf, elf_tdata(in)->properties, unsigned(new_size),
                           align);
  return true;
}
