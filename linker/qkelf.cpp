// The ELF emulation: the hooks every RISC-V emulation shares with ELF
// linking in general (see qkelf.h). Segment mapping and the CTF hooks are in
// qkelf-segments.cpp.
//
// Most of the work here is preparation for the ELF linker: after the inputs
// are open, the notes and linker-made sections that the script must place
// are made in an input file (so that they are mapped like any input
// section), and before allocation the ELF linker learns which symbols the
// scripts define and sizes the dynamic sections, so that sizing sees them.
#include "linker/qkelf.h"

#include <cstdlib>
#include <cstring>

#include "linker/qk.h"
#include "linker/qkbuildid.h"
#include "linker/qkemul.h"
#include "linker/qkexp.h"
#include "linker/qkfile.h"
#include "linker/qkinput.h"
#include "linker/qkmisc.h"
#include "linker/qkorphan.h"
#include "objfile/core/opncls.h"
#include "objfile/core/section.h"
#include "objfile/elflink/elflink-gc.h"
#include "objfile/elflink/elflink.h"
#include "utility/checked_alloc.h"
#include "utility/strutil.h"

char *build_id_option;
char *package_metadata_option;
excluded_lib *exclude_libs_list;

namespace {

constexpr uint64_t DF_1_PIE = 0x8000000;

bool is_elf_file(const zorv *zfile) {
  return zfile != nullptr && zorv_get_flavour(zfile) == zorv_target_elf_flavour;
}

bool is_shared_object(const zorv *zfile) {
  return zfile != nullptr && zorv_get_format(zfile) == zorv_object &&
         (zfile->flags & FILE_DYNAMIC) != 0;
}

// An input given with --just-symbols: its sections only lend addresses.
bool is_just_syms_input(const zorv *zfile) {
  return zfile->sections != nullptr && zfile->sections->sec_info_type == SEC_INFO_TYPE_JUST_SYMS;
}

bool output_is_relocatable() {
  return zorv_link_relocatable(&link_info);
}

// ---------------------------------------------------------------------------
// After open

// The first input that can hold the linker-made notes. A compiler plugin's
// dummy cannot: its sections only carry the plugin's symbols and are
// excluded or, in a relocatable link, not laid out as real code.
zorv *first_note_holder() {
  for (zorv *ifile = link_info.input_zorvs; ifile != nullptr; ifile = ifile->link.next)
    if (is_elf_file(ifile) && ifile->section_count != 0 && !is_just_syms_input(ifile) &&
        (ifile->flags & FILE_PLUGIN) == 0)
      return ifile;
  return nullptr;
}

void setup_notes() {
  if (build_id_option == nullptr && package_metadata_option == nullptr) return;
  zorv *holder = first_note_holder();
  if (holder != nullptr && build_id_option != nullptr && !qkelf_setup_build_id(holder)) {
    free(build_id_option);
    build_id_option = nullptr;
  }
  if (holder != nullptr && package_metadata_option != nullptr &&
      !qkelf_setup_package_metadata(holder)) {
    free(package_metadata_option);
    package_metadata_option = nullptr;
  }
  if (holder == nullptr) {
    free(build_id_option);
    build_id_option = nullptr;
    free(package_metadata_option);
    package_metadata_option = nullptr;
  }
}

// Only the output's own build id survives: an input's note names the input.
void check_inputs_after_open() {
  zorv *output = link_info.output_zorv;
  asection *own_build_id = nullptr;
  if (is_elf_file(output) && elf_tdata(output) != nullptr && elf_tdata(output)->output_part)
    own_build_id = elf_tdata(output)->output_part->build_id_section;

  for (zorv *ifile = link_info.input_zorvs; ifile != nullptr; ifile = ifile->link.next) {
    // The sections of this file only: the outer loop visits the others (and
    // a walk across files from each file would never leave the last one
    // that holds the name).
    for (asection *s = zorv_get_section_by_name(ifile, ".note.gnu.build-id"); s != nullptr;
         s = zorv_get_next_section_by_name(nullptr, s))
      if (s != own_build_id) s->flags |= SEC_EXCLUDE;

    if (!is_elf_file(ifile) || is_just_syms_input(ifile) || elf_tdata(ifile) == nullptr) continue;
    unsigned type = elf_elfheader(ifile)->e_type;
    if (type == ET_EXEC || (type == ET_DYN && elf_tdata(ifile)->is_pie))
      info_stderr("%F%P: cannot use executable file '%pB' as input to a link\n", ifile);
  }
}

// A relocatable output records the stack permission the options asked for,
// so that the final link of the objects it goes into sees it.
void make_stack_note() {
  if (link_info.execstack == link_info.noexecstack || link_info.input_zorvs == nullptr) return;
  flagword flags = SEC_READONLY;
  if (link_info.execstack) flags |= SEC_CODE;
  zorv_make_section_with_flags(link_info.input_zorvs, ".note.GNU-stack", flags);
}

bool has_prefix(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// .eh_frame_hdr comes in two kinds that cannot be mixed: the search table
// over DWARF .eh_frame (1) and the compact form over .eh_frame_entry (2).
void choose_eh_frame_hdr() {
  if (link_info.traditional_format || link_info.input_zorvs == nullptr) return;

  zorv *chosen = nullptr;
  bool warn = false;
  int seen_kind = 0;
  for (zorv *ifile = link_info.input_zorvs; ifile != nullptr; ifile = ifile->link.next) {
    if (is_just_syms_input(ifile)) continue;
    int kind = 0;
    for (asection *s = ifile->sections; s != nullptr; s = s->next) {
      if (s->output_section != nullptr && zorv_is_abs_section(s->output_section)) continue;
      if (has_prefix(s->name, ".eh_frame_entry")) {
        kind = 2;
        break;
      }
      if (strcmp(s->name, ".eh_frame") == 0 && s->size > 8) kind = 1;
    }
    if (kind != 0) {
      if (seen_kind == 0) {
        seen_kind = kind;
      } else if (seen_kind != kind) {
        info_stderr("%F%P: compact frame descriptions incompatible with DWARF2 .eh_frame from "
                    "%pB\n",
                    kind == 1 ? ifile : chosen);
      }
      if (chosen == nullptr && (kind == 2 || link_info.eh_frame_hdr_type != 0)) {
        if (is_elf_file(ifile)) chosen = ifile;
        warn = true;
      }
    }
    if (seen_kind == 2) link_info.eh_frame_hdr_type = 2;
  }

  if (chosen != nullptr) {
    const elf_backend_data *bed = get_elf_backend_data(chosen);
    asection *s = zorv_make_section_with_flags(chosen, ".eh_frame_hdr",
                                               bed->dynamic_section_flags | SEC_READONLY);
    if (s != nullptr) {
      s->alignment_power = 2;
      elf_hash_table(&link_info)->eh_info.header_section = s;
      warn = false;
    }
  }
  if (warn)
    info_stderr("%P: warning: cannot create .eh_frame_hdr section, --eh-frame-hdr ignored\n");
}

// ---------------------------------------------------------------------------
// Before allocation

// Adds each element of every ELF input's DT_AUDIT list to `depaudit`.
void gather_depaudit(char **depaudit) {
  const char separator = config.rpath_separator;
  for (zorv *ifile = link_info.input_zorvs; ifile != nullptr; ifile = ifile->link.next) {
    if (!is_elf_file(ifile) || elf_tdata(ifile) == nullptr) continue;
    const char *audit = elf_tdata(ifile)->dt_audit;
    if (audit == nullptr) continue;
    for (const char *p = audit; *p != '\0';) {
      const char *end = strchr(p, separator);
      size_t len = end != nullptr ? size_t(end - p) : strlen(p);
      if (len != 0) {
        char *element = static_cast<char *>(checked_malloc(len + 1));
        memcpy(element, p, len);
        element[len] = '\0';
        qkelf_append_to_path_list(depaudit, element);
        free(element);
      }
      p += len;
      if (*p == separator) ++p;
    }
  }
}

// A .gnu.warning section of an input is a warning printed whenever the
// input is linked; the section itself never reaches the output.
void report_gnu_warning(lang_input_statement_type *entry) {
  if (entry->flags.just_syms || entry->the_zorv == nullptr) return;
  zorv *ifile = entry->the_zorv;
  asection *s = zorv_get_section_by_name(ifile, ".gnu.warning");
  if (s == nullptr) return;

  zorv_size_type size = s->size;
  if (_zorv_section_size_implausible(ifile, s) || size >= SIZE_MAX) {
    zorv_set_error(zorv_error_file_truncated);
    info_stderr("%F%P: %pB: can't read contents of section .gnu.warning: %E\n", ifile);
  }
  char *text = static_cast<char *>(checked_malloc(size + 1));
  if (!zorv_get_section_contents(ifile, s, text, 0, size)) {
    free(text);
    info_stderr("%F%P: %pB: can't read contents of section .gnu.warning: %E\n", ifile);
  }
  text[size] = '\0';
  link_info.callbacks->warning_callback(&link_info, text, nullptr, ifile, nullptr, 0);
  free(text);

  if (s->output_section != nullptr && s->output_section->rawsize >= size)
    s->output_section->rawsize -= size;
  s->size = 0;
  s->flags |= SEC_EXCLUDE | SEC_KEEP;
}

} // namespace

// ---------------------------------------------------------------------------
// Hooks

void qkelf_before_parse() {
  link_info.indirect_extern_access = -1;
  link_info.extern_protected_data = -1;
}

void qkelf_after_parse() {
  const auto type = zorv_link_output_type(link_info.output_type);
  const bool executable = type == zorv_link_output_executable || type == zorv_link_output_pie;
  if (type == zorv_link_output_pie) link_info.flags_1 |= DF_1_PIE;

  // The library knows the option as "make no .interp": the last of
  // --dynamic-linker and --no-dynamic-linker has decided it.
  link_info.no_interp_section = link_info.no_dynamic_linker;
  if (executable && link_info.no_dynamic_linker) {
    if (link_info.dynamic_undefined_weak > 0)
      queue_unsupported_option("%s", "-z dynamic-undefined-weak");
    link_info.dynamic_undefined_weak = 0;
  }

  if (!zorv_link_pic(&link_info)) link_info.pack_relative_relocs = 0;
  if (link_info.pack_relative_relocs) link_info.spare_dynamic_tags += 3;

  qkemul_default_after_parse();

  if (link_info.commonpagesize > link_info.maxpagesize) {
    if (!link_info.commonpagesize_given)
      link_info.commonpagesize = link_info.maxpagesize;
    else if (!link_info.maxpagesize_given)
      link_info.maxpagesize = link_info.commonpagesize;
    else
      info_stderr("%F%P: common page size (0x%v) > maximum page size (0x%v)\n",
                  zorv_vma(link_info.commonpagesize), zorv_vma(link_info.maxpagesize));
  }
}

bool qkelf_recognized_file(lang_input_statement_type *entry) {
  int lib_class = entry->flags.as_needed ? DYN_AS_NEEDED : 0;
  if (!entry->flags.copy_dt_needed) lib_class |= DYN_NO_ADD_NEEDED;

  zorv *zfile = entry->the_zorv;
  if (!is_shared_object(zfile)) return false;
  if (entry->flags.just_syms)
    info_stderr("%F%P: %pB: --just-symbols may not be used on DSO\n", zfile);
  if (lib_class != 0) zorv_elf_set_dyn_lib_class(zfile, lib_class);
  return false;
}

void qkelf_after_open(bool use_libpath, bool native, bool is_linux, bool is_freebsd, int elfsize,
                      const char *prefix) {
  qkemul_default_after_open();
  if (!is_elf_hash_table(link_info.hash)) return;
  elf_link_hash_table *htab = elf_hash_table(&link_info);
  zorv *output = link_info.output_zorv;

  if (const char *implib = command_line.out_implib_filename) {
    unlink_if_plain_file(implib);
    link_info.out_implib_zorv = zorv_openw(implib, output->target->name);
    if (link_info.out_implib_zorv == nullptr)
      info_stderr("%F%P: %s: can't open for writing: %E\n", implib);
  }

  setup_notes();

  const elf_backend_data *bed = get_elf_backend_data(output);
  if (bed->setup_gnu_properties != nullptr) bed->setup_gnu_properties(&link_info);

  check_inputs_after_open();

  if (output_is_relocatable()) {
    make_stack_note();
    return;
  }

  choose_eh_frame_hdr();
  if (link_info.eh_frame_hdr_type == 2 && !zorv_elf_parse_eh_frame_entries(output, &link_info))
    info_stderr("%F%P: failed to parse EH frame entries\n");

  qkelf_handle_dt_needed(htab, use_libpath, native, is_linux, is_freebsd, elfsize, prefix);
}

void qkelf_before_plugin_all_symbols_read(bool use_libpath, bool native, bool is_linux,
                                          bool is_freebsd, int elfsize, const char *prefix) {
  if (!link_info.lto_plugin_active || !is_elf_hash_table(link_info.hash)) return;
  elf_link_hash_table *htab = elf_hash_table(&link_info);
  htab->handling_dt_needed = true;
  qkelf_handle_dt_needed(htab, use_libpath, native, is_linux, is_freebsd, elfsize, prefix);
  htab->handling_dt_needed = false;
}

void qkelf_append_to_path_list(char **list, const char *name) {
  if (*list == nullptr) {
    *list = checked_strdup(name);
    return;
  }
  size_t len = strlen(name);
  const char separator = config.rpath_separator;
  for (const char *p = *list; p != nullptr;) {
    if (strncmp(p, name, len) == 0 && (p[len] == '\0' || p[len] == separator)) return;
    p = strchr(p, separator);
    if (p != nullptr) ++p;
  }
  size_t old_len = strlen(*list);
  char *grown = static_cast<char *>(checked_malloc(old_len + 1 + len + 1));
  memcpy(grown, *list, old_len);
  grown[old_len] = separator;
  memcpy(grown + old_len + 1, name, len + 1);
  free(*list);
  *list = grown;
}

void qkelf_find_exp_assignment(exp_node_type *exp) {
  // The last operand is walked by looping, so that long chains of one
  // operator do not deepen the recursion.
  while (exp != nullptr) {
    switch (exp->node_class) {
    case exp_binary:
      qkelf_find_exp_assignment(exp->u.binary.lhs);
      exp = exp->u.binary.rhs;
      break;
    case exp_trinary:
      qkelf_find_exp_assignment(exp->u.trinary.cond);
      qkelf_find_exp_assignment(exp->u.trinary.lhs);
      exp = exp->u.trinary.rhs;
      break;
    case exp_unary:
      exp = exp->u.unary.child;
      break;
    case exp_assign:
    case exp_provide:
    case exp_provided:
      if (strcmp(exp->u.assign.dst, ".") != 0) {
        bool provide = exp->node_class != exp_assign;
        if (!zorv_elf_record_link_assignment(link_info.output_zorv, &link_info, exp->u.assign.dst,
                                             provide, exp->u.assign.hidden))
          info_stderr("%F%P: failed to record assignment to %s: %E\n", exp->u.assign.dst);
      }
      exp = exp->u.assign.src;
      break;
    default:
      return;
    }
  }
}

void qkelf_find_statement_assignment(lang_statement_union_type *statement) {
  if (statement->header.kind == lang_assignment_statement_enum)
    qkelf_find_exp_assignment(statement->assignment_statement.exp);
}

void qkelf_before_allocation(char *audit, char *depaudit, const char *default_interpreter) {
  zorv *output = link_info.output_zorv;

  // "__ehdr_start" must look defined while the dynamic sections are sized,
  // so that it is not made dynamic; the driver defines it for real.
  elf_link_hash_entry *ehdr_start = nullptr;
  zorv_link_hash_type saved_type = zorv_link_hash_new;
  decltype(zorv_link_hash_entry::u) saved_u{};
  if (is_elf_hash_table(link_info.hash)) {
    zorv_elf_link_find_tls_section(output, &link_info);
    if (!output_is_relocatable()) {
      elf_link_hash_entry *h =
          elf_link_hash_lookup(elf_hash_table(&link_info), "__ehdr_start", false, false, true);
      if (h != nullptr &&
          (h->root.type == zorv_link_hash_new || h->root.type == zorv_link_hash_undefined ||
           h->root.type == zorv_link_hash_undefweak || h->root.type == zorv_link_hash_common)) {
        ehdr_start = h;
        saved_type = h->root.type;
        saved_u = h->root.u;
        h->root.type = zorv_link_hash_defined;
        h->root.u.def.section = zorv_abs_section_ptr;
        h->root.u.def.value = 0;
      }
    }
    lang_for_each_statement(qkelf_find_statement_assignment);
  }

  const char *rpath = command_line.rpath;
  if (rpath == nullptr) rpath = getenv("LD_RUN_PATH");

  // The emulation keeps its own list; the inputs' DT_AUDIT entries are
  // added to a copy.
  char *all_depaudit = depaudit != nullptr ? checked_strdup(depaudit) : nullptr;
  gather_depaudit(&all_depaudit);

  asection *interp = nullptr;
  if (!zorv_elf_size_dynamic_sections(output, command_line.soname, rpath, command_line.filter_shlib,
                                      audit, all_depaudit, command_line.auxiliary_filters,
                                      &link_info, &interp))
    info_stderr("%F%P: failed to set dynamic section sizes: %E\n");
  free(all_depaudit);

  if (interp != nullptr) {
    const char *text = command_line.interpreter;
    if (text == nullptr) text = default_interpreter;
    if (text != nullptr) {
      interp->contents = reinterpret_cast<zorv_byte *>(const_cast<char *>(text));
      interp->size = strlen(text) + 1;
    }
  }

  lang_for_each_input_statement(report_gnu_warning);

  qkemul_default_before_allocation();
  if (!zorv_elf_size_dynsym_hash_dynstr(output, &link_info))
    info_stderr("%F%P: failed to set dynamic section sizes: %E\n");

  if (ehdr_start != nullptr) {
    ehdr_start->root.type = saved_type;
    ehdr_start->root.u = saved_u;
  }
}

bool qkelf_open_dynamic_archive(const char *arch, const char *search_dir,
                                lang_input_statement_type *entry) {
  if (!entry->flags.maybe_archive) return false;
  // -l:NAME names the file; -lNAME looks for libNAME.so before libNAME.a.
  const char *filename = entry->filename;
  char *path = entry->flags.full_name_provided
                   ? concat_strings(search_dir, "/", filename, nullptr)
                   : concat_strings(search_dir, "/lib", filename, arch, ".so", nullptr);
  bool opened = qkfile_try_open_input(path, entry);
  if (opened) entry->filename = stat_strdup(path);
  std::free(path);
  if (!opened) return false;

  zorv *zfile = entry->the_zorv;
  if (zfile != nullptr && zorv_get_format(zfile) == zorv_object &&
      (zfile->flags & FILE_DYNAMIC) != 0) {
    if (!entry->flags.maybe_archive || !entry->flags.search_dirs) QK_INTERNAL_ERROR();
    // DT_NEEDED names the library as the run-time loader will look for it.
    zorv_elf_set_dt_needed_name(
        zfile, entry->flags.full_name_provided ? filename : path_basename(entry->filename));
  }
  return true;
}

void qkelf_set_output_arch() {
  qkemul_default_set_output_arch();
  zorv *output = link_info.output_zorv;
  if (is_elf_file(output) && elf_tdata(output) != nullptr && elf_tdata(output)->output_part)
    elf_tdata(output)->output_part->link_info = &link_info;
}

void qkelf_finish() {
  if (config.emit_object_only) {
    // The object-only link that follows starts with fresh tables; the
    // link-order records go with the default finish below.
    qkorphan_elf_reset();
    qkelf_link_order_collected = false;
  }
  qkemul_default_finish();
}

bool qkelf_has_prefix(const char *text, const char *prefix) {
  return has_prefix(text, prefix);
}

void qkelf_before_place_orphans() {
  qkorphan_elf_before_place_orphans();
}

lang_output_section_statement_type *qkelf_place_orphan(asection *section, const char *name,
                                                       int constraint) {
  return qkorphan_elf_place(section, name, constraint);
}
