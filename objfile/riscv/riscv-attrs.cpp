// RISC-V attributes and header flags: the merge of each input into the
// output, and the program header that points at ".riscv.attributes".
//
// The first input with attributes gives the output all of its attributes;
// later ones are merged tag by tag. The header flags are only merged for
// inputs that hold code: a file of data alone makes no calls, so its float
// ABI cannot clash with anyone's, and it says nothing about RVC or TSO.
#include "objfile/riscv/riscv-attrs.h"

#include "objfile/core/libzorv.h"
#include "objfile/core/section.h"
#include "objfile/elf/elf-attrs.h"
#include "objfile/elf/elf-segments.h"
#include "objfile/riscv/elfnn-riscv.h"
#include "objfile/riscv/riscv-isa.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace {

const char *const float_abi_names[] = {"soft-float", "single-float", "double-float", "quad-float"};

const char *float_abi_name(uint64_t flags) {
  return float_abi_names[(flags & EF_RISCV_FLOAT_ABI) >> 1];
}

// The parsed lists of one ISA-string merge, freed together whatever happens.
struct isa_merge_lists {
  riscv_isa_list in{}, out{}, merged{};
  ~isa_merge_lists() {
    riscv_isa_list_free(&in);
    riscv_isa_list_free(&out);
    riscv_isa_list_free(&merged);
  }
};

bool is_single_letter_standard(const riscv_isa_extension *n) {
  return n->name[0] != '\0' && n->name[1] == '\0' && n->name[0] != 's' && n->name[0] != 'x';
}

// Keeps the greater version in `out`; an unknown output version always yields.
void merge_versions(const riscv_isa_extension *in, riscv_isa_extension *out) {
  if (in->major > out->major || (in->major == out->major && in->minor > out->minor) ||
      out->major == riscv_unknown_version) {
    out->major = in->major;
    out->minor = in->minor;
  }
}

void add_node(riscv_isa_list *list, const riscv_isa_extension *n) {
  riscv_isa_list_add(list, n->name, n->major, n->minor);
}

riscv_isa_extension *find_named(const riscv_isa_list *list, const char *name) {
  for (riscv_isa_extension *n = list->head; n != nullptr; n = n->next)
    if (std::strcmp(n->name, name) == 0) return n;
  return nullptr;
}

riscv_isa_extension *next_prefixed(riscv_isa_extension *n) {
  while (n != nullptr && is_single_letter_standard(n))
    n = n->next;
  return n;
}

// Tag_RISCV_arch of an input into the output's; false on a failed merge.
bool merge_arch(zorv *ifile, zorv *out, const elf_obj_attr *in_attr, elf_obj_attr *out_attr) {
  if (in_attr->string == nullptr) return true;
  if (out_attr->string == nullptr) {
    out_attr->string = zorv_elf_obj_attr_strdup(out, in_attr->string);
    return out_attr->string != nullptr;
  }
  unsigned xlen = get_elf_backend_data(out)->s->arch_size;
  char *merged = riscv_merge_isa_strings(ifile, in_attr->string, out_attr->string, xlen);
  if (merged == nullptr) {
    // Later inputs merge against the empty string, so the link stays failed.
    out_attr->string = zorv_elf_obj_attr_strdup(out, "");
    return false;
  }
  // Inputs mostly leave the output's string as it was: it is then kept.
  if (std::strcmp(out_attr->string, merged) != 0)
    out_attr->string = zorv_elf_obj_attr_strdup(out, merged);
  std::free(merged);
  return out_attr->string != nullptr;
}

// The three privileged-specification tags as one version.
void merge_priv_spec(const elf_obj_attr *in_attr, elf_obj_attr *out_attr) {
  riscv_spec_class in_class = riscv_priv_spec_none, out_class = riscv_priv_spec_none;
  riscv_priv_spec_class(in_attr[Tag_RISCV_priv_spec].value,
                        in_attr[Tag_RISCV_priv_spec_minor].value,
                        in_attr[Tag_RISCV_priv_spec_revision].value, &in_class);
  riscv_priv_spec_class(out_attr[Tag_RISCV_priv_spec].value,
                        out_attr[Tag_RISCV_priv_spec_minor].value,
                        out_attr[Tag_RISCV_priv_spec_revision].value, &out_class);
  bool take_input = false;
  if (out_class == riscv_priv_spec_none) {
    take_input = true;
  } else if (in_class != riscv_priv_spec_none && in_class != out_class) {
    if (in_class == riscv_priv_spec_1p9p1 || out_class == riscv_priv_spec_1p9p1)
      _zorv_error_handler(
          "warning: privileged spec version 1.9.1 can not be linked with other spec versions");
    take_input = in_class > out_class;
  }
  if (take_input)
    for (unsigned tag :
         {Tag_RISCV_priv_spec, Tag_RISCV_priv_spec_minor, Tag_RISCV_priv_spec_revision})
      out_attr[tag].value = in_attr[tag].value;
}

// Whether a file holds anything that runs: a section loaded, of code and
// with contents.
bool has_code(zorv *zfile) {
  constexpr flagword code = SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS;
  for (asection *s = zfile->sections; s != nullptr; s = s->next)
    if ((s->flags & code) == code) return true;
  return false;
}

// Set by the quiet reporter the first parse of a merge goes through.
bool parse_reported = false;

void note_report(const char *, ...) {
  parse_reported = true;
}

// The last merge that printed nothing and succeeded. A merge depends on its
// two strings and the XLEN alone, and inputs mostly carry the same string,
// so the next merge of the same two strings takes its result from here.
struct isa_merge_memo {
  bool valid = false;
  unsigned xlen = 0;
  std::string in, out, merged;
} last_merge;

// The merge itself; `*quiet` tells whether it printed nothing. The strings
// are parsed with a reporter that only notes a report, and parsed again,
// printing, when there was one: the messages come out as they always do.
char *merge_isa_strings(zorv *ifile, const char *in_arch, const char *out_arch,
                        unsigned backend_xlen, bool *quiet) {
  auto lists = std::make_unique<isa_merge_lists>();
  unsigned in_xlen = 0, out_xlen = 0;
  parse_reported = false;
  riscv_isa_parser in_parser{&lists->in, note_report, &in_xlen, nullptr, false};
  riscv_isa_parser out_parser{&lists->out, note_report, &out_xlen, nullptr, false};
  bool parsed = riscv_isa_parse(&in_parser, in_arch) && riscv_isa_parse(&out_parser, out_arch);
  if (parse_reported) {
    lists = std::make_unique<isa_merge_lists>();
    in_xlen = out_xlen = 0;
    in_parser = {&lists->in, _zorv_error_handler, &in_xlen, nullptr, false};
    out_parser = {&lists->out, _zorv_error_handler, &out_xlen, nullptr, false};
    parsed = riscv_isa_parse(&in_parser, in_arch) && riscv_isa_parse(&out_parser, out_arch);
  } else {
    *quiet = true;
  }
  if (!parsed) return nullptr;

  if (in_xlen != out_xlen) {
    _zorv_error_handler("error: %pB: ISA string of input (%s) doesn't match output (%s)", ifile,
                        in_arch, out_arch);
    return nullptr;
  }

  // A string whose extensions all lacked versions leaves an empty list: it
  // has no base either.
  riscv_isa_extension *in_base = lists->in.head, *out_base = lists->out.head;
  auto base_ok = [](const riscv_isa_extension *n) {
    return n != nullptr && (std::strcmp(n->name, "i") == 0 || std::strcmp(n->name, "e") == 0);
  };
  for (auto [base, arch] : {std::pair{in_base, in_arch}, std::pair{out_base, out_arch}}) {
    if (!base_ok(base)) {
      _zorv_error_handler("error: %pB: corrupted ISA string '%s'.  First letter should be 'i' or "
                          "'e' but got '%s'",
                          ifile, arch, base != nullptr ? base->name : "");
      return nullptr;
    }
  }
  if (std::strcmp(in_base->name, out_base->name) != 0) {
    _zorv_error_handler("error: %pB: mis-matched ISA string to merge '%s' and '%s'", ifile,
                        in_base->name, out_base->name);
    return nullptr;
  }

  merge_versions(in_base, out_base);
  add_node(&lists->merged, out_base);

  // The standard single letters, in canonical order.
  for (const char *letter = "mafdqlcbjtpvnh"; *letter != '\0'; ++letter) {
    const char name[2] = {*letter, '\0'};
    riscv_isa_extension *in = find_named(&lists->in, name);
    riscv_isa_extension *out = find_named(&lists->out, name);
    if (in != nullptr && out != nullptr) {
      merge_versions(in, out);
      add_node(&lists->merged, out);
    } else if (in != nullptr || out != nullptr) {
      add_node(&lists->merged, in != nullptr ? in : out);
    }
  }

  // Then the prefixed extensions of both sides, as in a merge of sorted lists.
  riscv_isa_extension *in = next_prefixed(lists->in.head);
  riscv_isa_extension *out = next_prefixed(lists->out.head);
  while (in != nullptr && out != nullptr) {
    int order = riscv_isa_compare_names(in->name, out->name);
    if (order < 0) {
      add_node(&lists->merged, in);
      in = next_prefixed(in->next);
    } else if (order > 0) {
      add_node(&lists->merged, out);
      out = next_prefixed(out->next);
    } else {
      merge_versions(in, out);
      add_node(&lists->merged, out);
      in = next_prefixed(in->next);
      out = next_prefixed(out->next);
    }
  }
  for (; in != nullptr; in = next_prefixed(in->next))
    add_node(&lists->merged, in);
  for (; out != nullptr; out = next_prefixed(out->next))
    add_node(&lists->merged, out);

  if (in_xlen != backend_xlen) {
    _zorv_error_handler("error: %pB: unsupported XLEN (%u), you might be using wrong emulation",
                        ifile, in_xlen);
    return nullptr;
  }
  return riscv_isa_to_string(backend_xlen, &lists->merged);
}

} // namespace

char *riscv_merge_isa_strings(zorv *ifile, const char *in_arch, const char *out_arch,
                              unsigned backend_xlen) {
  if (last_merge.valid && last_merge.xlen == backend_xlen && last_merge.in == in_arch &&
      last_merge.out == out_arch)
    return strdup(last_merge.merged.c_str());
  bool quiet = false;
  char *merged = merge_isa_strings(ifile, in_arch, out_arch, backend_xlen, &quiet);
  if (merged != nullptr && quiet) {
    last_merge.valid = false;
    last_merge.xlen = backend_xlen;
    last_merge.in = in_arch;
    last_merge.out = out_arch;
    last_merge.merged = merged;
    last_merge.valid = true;
  }
  return merged;
}

bool riscv_merge_attributes(zorv *ifile, zorv_link_info *info) {
  zorv *out = info->output_zorv;
  if (!riscv_elf_has_riscv_data(ifile) || out == nullptr || !riscv_elf_has_riscv_data(out))
    return true;
  const char *section_name = get_elf_backend_data(ifile)->obj_attrs_section;
  if ((ifile->flags & FILE_LINKER_CREATED) != 0 || section_name == nullptr ||
      zorv_get_section_by_name(ifile, section_name) == nullptr)
    return true;

  elf_obj_attr *in_attr = elf_known_obj_attributes_of(ifile, elf_attr_vendor_proc);
  elf_obj_attr *out_attr = elf_known_obj_attributes_of(out, elf_attr_vendor_proc);

  // Tag_null marks that the output has its attributes already.
  if (out_attr[0].value == 0) {
    _zorv_elf_copy_obj_attributes(ifile, out);
    out_attr[0].value = 1;
    return true;
  }

  bool result = true;
  for (unsigned tag = 2; tag < elf_known_obj_attributes; ++tag) {
    switch (tag) {
    case Tag_RISCV_stack_align:
      if (out_attr[tag].value == 0) {
        out_attr[tag].value = in_attr[tag].value;
      } else if (in_attr[tag].value != 0 && in_attr[tag].value != out_attr[tag].value) {
        _zorv_error_handler(
            "error: %pB use %u-byte stack aligned but the output use %u-byte stack aligned", ifile,
            in_attr[tag].value, out_attr[tag].value);
        result = false;
      }
      break;
    case Tag_RISCV_arch:
      if (!merge_arch(ifile, out, &in_attr[tag], &out_attr[tag])) result = false;
      break;
    case Tag_RISCV_unaligned_access:
      out_attr[tag].value |= in_attr[tag].value;
      break;
    case Tag_RISCV_priv_spec:
      merge_priv_spec(in_attr, out_attr);
      break;
    case Tag_RISCV_priv_spec_minor:
    case Tag_RISCV_priv_spec_revision:
      break; // merged with Tag_RISCV_priv_spec
    default:
      result &= _zorv_elf_merge_unknown_attribute_low(ifile, out, int(tag));
      break;
    }
    if (in_attr[tag].type != 0 && out_attr[tag].type == 0) out_attr[tag].type = in_attr[tag].type;
  }

  if (!_zorv_elf_merge_compatibility_tags(ifile, info)) return false;
  result &= _zorv_elf_merge_unknown_attribute_list(ifile, out);
  return result;
}

bool riscv_elf_merge_private_file_data(zorv *ifile, zorv_link_info *info) {
  zorv *out = info != nullptr ? info->output_zorv : nullptr;
  if (!riscv_elf_has_riscv_data(ifile) || out == nullptr || !riscv_elf_has_riscv_data(out))
    return true;

  if (std::strcmp(ifile->target->name, out->target->name) != 0) {
    _zorv_error_handler("%pB: ABI is incompatible with that of the selected emulation:\n"
                        "  target emulation `%s' does not match `%s'",
                        ifile, ifile->target->name, out->target->name);
    return false;
  }

  if (!_zorv_elf_merge_compatibility_tags(ifile, info) || !riscv_merge_attributes(ifile, info))
    return false;

  if ((ifile->flags & FILE_DYNAMIC) == 0 && !has_code(ifile)) return true;

  uint64_t in_flags = elf_elfheader(ifile)->e_flags;
  uint64_t &out_flags = elf_elfheader(out)->e_flags;
  elf_output_data *od = elf_tdata(out)->output_part;
  if (od == nullptr || !od->flags_init) {
    if (od != nullptr) od->flags_init = true;
    out_flags = in_flags;
    return true;
  }

  if ((in_flags & EF_RISCV_FLOAT_ABI) != (out_flags & EF_RISCV_FLOAT_ABI)) {
    _zorv_error_handler("%pB: can't link %s modules with %s modules", ifile,
                        float_abi_name(in_flags), float_abi_name(out_flags));
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  if ((in_flags & EF_RISCV_RVE) != (out_flags & EF_RISCV_RVE)) {
    _zorv_error_handler("%pB: can't link RVE with other target", ifile);
    zorv_set_error(zorv_error_bad_value);
    return false;
  }
  out_flags |= in_flags & (EF_RISCV_RVC | EF_RISCV_TSO);
  return true;
}

int riscv_elf_obj_attrs_arg_type(int tag) {
  return (tag & 1) != 0 ? elf_attr_type_string : elf_attr_type_int;
}

bool riscv_elf_obj_attrs_handle_unknown(zorv *zfile, int tag) {
  _zorv_error_handler("warning: %pB: unknown RISCV ABI object attribute %d", zfile, tag);
  return true;
}

int riscv_elf_additional_program_headers(zorv *output, zorv_link_info *) {
  return zorv_get_section_by_name(output, ".riscv.attributes") != nullptr ? 1 : 0;
}

bool riscv_elf_modify_segment_map(zorv *output, zorv_link_info *) {
  asection *attributes = zorv_get_section_by_name(output, ".riscv.attributes");
  elf_output_data *od = elf_tdata(output)->output_part;
  if (attributes == nullptr || od == nullptr) return true;
  for (elf_segment_map_entry *m = od->segment_map; m != nullptr; m = m->next)
    if (m->p_type == PT_RISCV_ATTRIBUTES) return true;

  elf_segment_map_entry *m = _zorv_elf_new_segment_map_entry(output, 1);
  if (m == nullptr) return false;
  m->p_type = PT_RISCV_ATTRIBUTES;
  m->sections[0] = attributes;
  // PT_PHDR and PT_INTERP must stay first.
  elf_segment_map_entry **at = &od->segment_map;
  while (*at != nullptr && ((*at)->p_type == PT_PHDR || (*at)->p_type == PT_INTERP))
    at = &(*at)->next;
  m->next = *at;
  *at = m;
  return true;
}
