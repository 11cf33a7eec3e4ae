// Shared pieces of the final-link and linker-service tests: a made-up object
// format whose symbols and relocations are handed in by the test, a link
// information record whose callbacks record what the library reports, and
// small builders of sections.
#pragma once

#include "objfile/core/linker.h"
#include "objfile/core/zorv.h"
#include "section_fixture.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace final_link_fixture {

using section_fixture::file_handle;

// One report of the library through the link callbacks.
struct report {
  std::string format;                 // the printer's format, or the callback's name
  std::vector<const void *> pointers; // the "%p" arguments of a printer, in order
  std::string name;                   // the symbol of an unattached or overflowing relocation
};

inline std::vector<report> &reports() {
  static std::vector<report> list;
  return list;
}

// The printers: the messages here take only "%p" arguments.
inline void record_printf(const char *format, ...) {
  report r{format, {}, {}};
  va_list ap;
  va_start(ap, format);
  for (const char *p = strstr(format, "%p"); p != nullptr; p = strstr(p + 2, "%p"))
    r.pointers.push_back(va_arg(ap, const void *));
  va_end(ap);
  reports().push_back(r);
}

inline zorv_link_callbacks recording_callbacks() {
  zorv_link_callbacks cb{};
  cb.error_printf = record_printf;
  cb.info_printf = record_printf;
  cb.map_printf = record_printf;
  cb.unattached_reloc = [](zorv_link_info *, const char *name, zorv *, asection *, zorv_vma) {
    reports().push_back({"unattached_reloc", {}, name});
  };
  cb.reloc_overflow = [](zorv_link_info *, zorv_link_hash_entry *, const char *name,
                         const char *reloc_name, zorv_vma, zorv *, asection *, zorv_vma) {
    reports().push_back({"reloc_overflow", {}, std::string(name) + " " + reloc_name});
  };
  cb.multiple_definition = [](zorv_link_info *, zorv_link_hash_entry *, zorv *, asection *,
                              zorv_vma) { reports().push_back({"multiple_definition", {}, {}}); };
  cb.multiple_common = [](zorv_link_info *, zorv_link_hash_entry *, zorv *, zorv_link_hash_type,
                          zorv_vma) { reports().push_back({"multiple_common", {}, {}}); };
  cb.add_to_set = [](zorv_link_info *, zorv_link_hash_entry *, zorv_reloc_code_real_type, zorv *,
                     asection *, zorv_vma) { reports().push_back({"add_to_set", {}, {}}); };
  cb.warning_callback = [](zorv_link_info *, const char *, const char *, zorv *, asection *,
                           zorv_vma) { reports().push_back({"warning", {}, {}}); };
  cb.undefined_symbol = [](zorv_link_info *, const char *name, zorv *, asection *, zorv_vma, bool) {
    reports().push_back({"undefined_symbol", {}, name});
  };
  cb.reloc_dangerous = [](zorv_link_info *, const char *, zorv *, asection *, zorv_vma) {
    reports().push_back({"reloc_dangerous", {}, {}});
  };
  return cb;
}

// What a file of the made-up format holds beyond its sections.
struct fake_contents {
  std::vector<asymbol *> symbols;
  struct section_relocs {
    asection *section;
    std::vector<arelent> relocs;
  };
  std::vector<section_relocs> relocs;

  static fake_contents *of(zorv *zfile) { return static_cast<fake_contents *>(zfile->tdata); }
  std::vector<arelent> *relocs_of(asection *section) {
    for (section_relocs &r : relocs)
      if (r.section == section) return &r.relocs;
    return nullptr;
  }
};

inline reloc_howto_type make_howto(unsigned type, unsigned size, complain_overflow complain,
                                   bool partial_inplace, zorv_vma mask, const char *name) {
  reloc_howto_type h{};
  h.type = type;
  h.size = size;
  h.bitsize = size * 8;
  h.complain_on_overflow = complain;
  h.partial_inplace = partial_inplace;
  h.src_mask = partial_inplace ? mask : 0;
  h.dst_mask = mask;
  h.name = name;
  return h;
}

// Relocation kinds of the made-up format: a 32-bit word whose addend lives in
// the contents, a 64-bit word whose addend lives in the relocation, and an
// unsigned byte that overflows past 255.
inline const reloc_howto_type *fake_howto(zorv_reloc_code_real_type code) {
  static const reloc_howto_type word32 =
      make_howto(1, 4, complain_overflow_dont, true, 0xffffffff, "FAKE_32");
  static const reloc_howto_type word64 =
      make_howto(2, 8, complain_overflow_dont, false, ~zorv_vma(0), "FAKE_64");
  static const reloc_howto_type byte =
      make_howto(3, 1, complain_overflow_unsigned, true, 0xff, "FAKE_8");
  switch (code) {
  case ZORV_RELOC_32:
    return &word32;
  case ZORV_RELOC_64:
    return &word64;
  case ZORV_RELOC_8:
    return &byte;
  default:
    return nullptr;
  }
}

// The made-up format: the generic section operations of section_fixture,
// symbols and relocations from fake_contents, and the generic linker.
inline zorv_target make_link_target(const char *name = "fake",
                                    flagword object_flags = FILE_HAS_SYMS) {
  zorv_target t = section_fixture::make_target();
  t.name = name;
  t.object_flags = object_flags;
  t.symtab_upper_bound = [](zorv *zfile) -> long {
    return long((fake_contents::of(zfile)->symbols.size() + 1) * sizeof(asymbol *));
  };
  t.canonicalize_symtab = [](zorv *zfile, asymbol **out) -> long {
    const auto &symbols = fake_contents::of(zfile)->symbols;
    for (size_t i = 0; i < symbols.size(); ++i)
      out[i] = symbols[i];
    out[symbols.size()] = nullptr;
    return long(symbols.size());
  };
  t.reloc_upper_bound = [](zorv *zfile, asection *section) -> long {
    std::vector<arelent> *relocs = fake_contents::of(zfile)->relocs_of(section);
    return long(((relocs ? relocs->size() : 0) + 1) * sizeof(arelent *));
  };
  t.canonicalize_reloc = [](zorv *zfile, asection *section, arelent **out, asymbol **) -> long {
    std::vector<arelent> *relocs = fake_contents::of(zfile)->relocs_of(section);
    size_t n = relocs ? relocs->size() : 0;
    for (size_t i = 0; i < n; ++i)
      out[i] = &(*relocs)[i];
    out[n] = nullptr;
    return long(n);
  };
  t.reloc_type_lookup = [](zorv *, zorv_reloc_code_real_type code) { return fake_howto(code); };
  t.get_relocated_section_contents = zorv_generic_get_relocated_section_contents;
  t.link_hash_table_create = _zorv_generic_link_hash_table_create;
  t.link_add_symbols = _zorv_generic_link_add_symbols;
  t.final_link = _zorv_generic_final_link;
  return t;
}

// An input file of the made-up format; its contents live as long as it.
struct input_file {
  file_handle zfile;
  std::unique_ptr<fake_contents> contents = std::make_unique<fake_contents>();

  input_file(const zorv_target *target, const char *name)
      : zfile(section_fixture::new_file(target, read_direction, name)) {
    zfile->tdata = contents.get();
  }

  // A section whose contents are held in memory.
  asection *section(const char *name, std::vector<uint8_t> bytes, flagword flags = 0) {
    asection *s =
        zorv_make_section_with_flags(zfile.get(), name, flags | SEC_HAS_CONTENTS | SEC_IN_MEMORY);
    s->size = bytes.size();
    s->contents = static_cast<zorv_byte *>(zorv_alloc(zfile.get(), bytes.size() + 1));
    if (!bytes.empty()) memcpy(s->contents, bytes.data(), bytes.size());
    return s;
  }

  asymbol *symbol(const char *name, asection *section, zorv_vma value, flagword flags) {
    asymbol *sym = _zorv_generic_make_empty_symbol(zfile.get());
    sym->name = name;
    sym->section = section;
    sym->value = value;
    sym->flags = flags;
    contents->symbols.push_back(sym);
    return sym;
  }
};

// An output section of an in-memory output, its contents at `filepos`.
inline asection *output_section(zorv *output, const char *name, zorv_size_type size,
                                file_ptr filepos, flagword flags = SEC_ALLOC | SEC_LOAD) {
  asection *s = zorv_make_section_with_flags(output, name, flags | SEC_HAS_CONTENTS);
  s->size = size;
  s->filepos = filepos;
  return s;
}

// Places an input section in an output section with an indirect link order.
inline zorv_link_order *place(zorv *output, asection *out, asection *in, zorv_vma offset) {
  in->output_section = out;
  in->output_offset = offset;
  zorv_link_order *order = zorv_new_link_order(output, out);
  order->type = zorv_link_order_indirect;
  order->offset = offset;
  order->size = in->size;
  order->u.indirect.section = in;
  return order;
}

// Takes a section out of its file's list, as layout does with a section it
// removes; its own links are left as they were.
inline void unlink_section(zorv *zfile, asection *s) {
  if (s->prev != nullptr)
    s->prev->next = s->next;
  else
    zfile->sections = s->next;
  if (s->next != nullptr)
    s->next->prev = s->prev;
  else
    zfile->section_last = s->prev;
  --zfile->section_count;
}

} // namespace final_link_fixture
