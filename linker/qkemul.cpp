// Emulation dispatch: the table of emulations, the choice of the current
// one, one dispatcher per hook, the default hook bodies and the listings.
// See qkemul.h.
#include "linker/qkemul.h"

#include <cstdlib>
#include <cstring>

#include "linker/qk.h"
#include "linker/qkemul-riscv.h"
#include "linker/qkentry.h"
#include "linker/qkfile.h"
#include "linker/qklang.h"
#include "linker/qkmap.h"
#include "linker/qkmisc.h"
#include "linker/qksize.h"

// Routes the steps of a link to the emulation in use. qkemul_choose_mode looks a name up in this
// table and points qk_current_emulation at the match; the dispatchers call through that pointer,
// so the choice has to be made before the first hook runs. Required hooks are called directly,
// optional ones behind a null test with a fallback. The qkemul_default_* bodies are there for
// emulations to put in their slots and work on shared state such as link_info. The closing nullptr
// ends the loops over the table.
const qk_emulation_type *const qk_emulations[] = {
    &qk_elf64lriscv.emulation,
    &qk_elf32lriscv.emulation,
    &qk_elf64briscv.emulation,
    &qk_elf32briscv.emulation,
    nullptr,
};

// In force until qkemul_choose_mode picks another, so the dispatchers have a valid target even if
// no emulation is named.
const qk_emulation_type *qk_current_emulation = &qk_elf64lriscv.emulation;

// ---------------------------------------------------------------------------
// Dispatchers. The hooks every emulation fills are called as they are; an
// optional hook that is empty gives the default answer.

void qkemul_before_parse() {
  qk_current_emulation->before_parse();
}

void qkemul_syslib(lang_statement_union_type *statement) {
  qk_current_emulation->syslib(statement);
}

void qkemul_hll(lang_statement_union_type *statement) {
  qk_current_emulation->hll(statement);
}

void qkemul_after_parse() {
  qk_current_emulation->after_parse();
}

void qkemul_before_plugin_all_symbols_read() {
  if (qk_current_emulation->before_plugin_all_symbols_read != nullptr)
    qk_current_emulation->before_plugin_all_symbols_read();
}

void qkemul_after_open() {
  qk_current_emulation->after_open();
}

void qkemul_after_check_relocs() {
  qk_current_emulation->after_check_relocs();
}

void qkemul_before_place_orphans() {
  qk_current_emulation->before_place_orphans();
}

void qkemul_after_allocation() {
  qk_current_emulation->after_allocation();
}

void qkemul_set_output_arch() {
  qk_current_emulation->set_output_arch();
}

const char *qkemul_choose_target(int argc, char **argv) {
  return qk_current_emulation->choose_target(argc, argv);
}

void qkemul_before_allocation() {
  qk_current_emulation->before_allocation();
}

const char *qkemul_get_script(int *is_file) {
  return qk_current_emulation->get_script(is_file);
}

void qkemul_finish() {
  qk_current_emulation->finish();
}

void qkemul_create_output_section_statements() {
  if (qk_current_emulation->create_output_section_statements != nullptr)
    qk_current_emulation->create_output_section_statements();
}

bool qkemul_open_dynamic_archive(const char *arch, const char *search_dir,
                                 lang_input_statement_type *entry) {
  if (qk_current_emulation->open_dynamic_archive != nullptr)
    return qk_current_emulation->open_dynamic_archive(arch, search_dir, entry);
  return false;
}

lang_output_section_statement_type *qkemul_place_orphan(asection *section, const char *name,
                                                        int constraint) {
  if (qk_current_emulation->place_orphan != nullptr)
    return qk_current_emulation->place_orphan(section, name, constraint);
  return nullptr;
}

void qkemul_set_symbols() {
  if (qk_current_emulation->set_symbols != nullptr) qk_current_emulation->set_symbols();
}

bool qkemul_parse_args(int argc, char **argv) {
  if (qk_current_emulation->parse_args != nullptr)
    return qk_current_emulation->parse_args(argc, argv);
  // The RISC-V records leave this slot null, so for them this is the answer.
  return false;
}

void qkemul_add_options(int short_count, char **shortopts, int long_count,
                        util::option **longopts) {
  if (qk_current_emulation->add_options != nullptr)
    qk_current_emulation->add_options(short_count, shortopts, long_count, longopts);
}

bool qkemul_handle_option(int code) {
  if (qk_current_emulation->handle_option != nullptr)
    return qk_current_emulation->handle_option(code);
  return false;
}

bool qkemul_unrecognized_file(lang_input_statement_type *entry) {
  if (qk_current_emulation->unrecognized_file != nullptr)
    return qk_current_emulation->unrecognized_file(entry);
  return false;
}

bool qkemul_recognized_file(lang_input_statement_type *entry) {
  if (qk_current_emulation->recognized_file != nullptr)
    return qk_current_emulation->recognized_file(entry);
  return false;
}

int qkemul_find_potential_libraries(const char *arch, lang_input_statement_type *entry) {
  if (qk_current_emulation->find_potential_libraries != nullptr)
    return qk_current_emulation->find_potential_libraries(arch, entry);
  return 0;
}

elf_version_pattern *qkemul_new_vers_pattern(elf_version_pattern *pattern) {
  if (qk_current_emulation->new_vers_pattern != nullptr)
    return qk_current_emulation->new_vers_pattern(pattern);
  // The pattern passes through unchanged, so a caller can use the result without asking whether a
  // hook exists.
  return pattern;
}

void qkemul_extra_map_file_text(zorv *output, zorv_link_info *info, FILE *stream) {
  if (qk_current_emulation->extra_map_file_text != nullptr)
    qk_current_emulation->extra_map_file_text(output, info, stream);
}

bool qkemul_emit_ctf_early() {
  if (qk_current_emulation->emit_ctf_early != nullptr)
    return qk_current_emulation->emit_ctf_early();
  // The default is true here, unlike the false of the file and option hooks above.
  return true;
}

void qkemul_acquire_strings_for_ctf(ctf_dict *dict, elf_strtab_builder *strtab) {
  if (qk_current_emulation->acquire_strings_for_ctf != nullptr)
    qk_current_emulation->acquire_strings_for_ctf(dict, strtab);
}

void qkemul_new_dynsym_for_ctf(ctf_dict *dict, int symbol_index, Elf_Internal_Sym *symbol) {
  if (qk_current_emulation->new_dynsym_for_ctf != nullptr)
    qk_current_emulation->new_dynsym_for_ctf(dict, symbol_index, symbol);
}

bool qkemul_print_symbol(zorv_link_hash_entry *entry, void *data) {
  if (qk_current_emulation->print_symbol != nullptr)
    return qk_current_emulation->print_symbol(entry, data);
  // The fallback does real printing; a hook replaces it and isn't called in addition.
  return print_one_symbol(entry, data);
}

// ---------------------------------------------------------------------------
// Default hook bodies.

const char *qkemul_default_target(int, char **) {
  // The environment comes before the emulation's own target, and a variable set to an empty string
  // still counts as set.
  if (const char *from_env = getenv("VEMOTARGET")) return from_env;
  return qk_current_emulation->target_name;
}

void qkemul_default_after_parse() {
  // The entry symbol is added as undefined so that the link looks for a definition, for example in
  // an archive. An output that is neither an executable nor a PIE gets this only when the entry
  // was given on the command line.
  const char *entry = entry_symbol_chain.name;
  if (entry != nullptr && (link_info.output_type == zorv_link_output_executable ||
                           link_info.output_type == zorv_link_output_pie || entry_from_cmdline)) {
    // "-e 0x1000" names an address, not a symbol that must exist.
    bool is_number = false;
    if (entry_from_cmdline) {
      const char *end = nullptr;
      zorv_parse_vma(entry, &end, 0);
      // The first test demands that something was read, the second that nothing is left over, so a
      // symbol that merely starts with digits isn't taken for an address.
      is_number = end != entry && *end == '\0';
    }
    if (!is_number) lang_add_undefined(entry, entry_from_cmdline);
  }
  // Zero stands for "no size chosen" and takes the target's value; another size from -z
  // max-page-size stays. The options must therefore have been read by now.
  if (link_info.maxpagesize == 0)
    link_info.maxpagesize = zorv_target_max_page_size(command_line.default_target);
  if (link_info.commonpagesize == 0)
    link_info.commonpagesize = zorv_target_common_page_size(command_line.default_target);
}

void qkemul_default_after_open() {
  // Big-endian is the starting value and the code below can only clear it. A known target order
  // decides by itself; an unknown one falls back to -EB/-EL, then to the first opened input, and
  // with no opened input the flag stays 1.
  link_info.big_endian = 1;
  zorv *output = link_info.output_zorv;
  zorv_endian order = output != nullptr ? output->target->byteorder : ZORV_ENDIAN_UNKNOWN;
  if (order == ZORV_ENDIAN_LITTLE) {
    link_info.big_endian = 0;
  } else if (order == ZORV_ENDIAN_UNKNOWN) {
    if (command_line.endian == ENDIAN_LITTLE) {
      link_info.big_endian = 0;
    } else if (command_line.endian == ENDIAN_UNSET) {
      // Without -EB/-EL the first input that was opened decides.
      for (lang_input_statement_type *f = loaded_file_chain.head; f != nullptr;
           f = f->next_loaded) {
        // Entries without an open file are skipped. The first one that has a file settles the
        // matter whatever its order, so later inputs have no say.
        if (f->the_zorv == nullptr) continue;
        if (zorv_little_endian(f->the_zorv)) link_info.big_endian = 0;
        break;
      }
    }
  }
}

// Has to exist although it does nothing, because the dispatcher calls this slot without a null
// test.
void qkemul_default_after_check_relocs() {}

void qkemul_default_after_allocation() {
  lang_relax_sections(false);
}

void qkemul_default_before_allocation() {
  if (!zorv_link_relocatable(&link_info)) strip_excluded_output_sections();
}

void qkemul_default_finish() {
  for (lang_output_section_statement_type *os = output_section_chain.head; os != nullptr;
       os = os->next_os) {
    // Clearing the pointer after the free keeps a second pass from freeing the block twice.
    free(os->emul_data);
    os->emul_data = nullptr;
  }
  if (!zorv_link_relocatable(&link_info) && link_info.output_zorv != nullptr)
    _zorv_fix_excluded_sec_syms(link_info.output_zorv, &link_info);
}

void qkemul_default_set_output_arch() {
  zorv *output = link_info.output_zorv;
  output->target->set_arch_mach(output, output_architecture, output_machine);
}

void qkemul_default_syslib(lang_statement_union_type *) {
  info_stdout("%pS SYSLIB ignored\n", nullptr);
}

void qkemul_default_hll(lang_statement_union_type *) {
  info_stdout("%pS HLL ignored\n", nullptr);
}

// ---------------------------------------------------------------------------
// Choosing and listing.

void qkemul_choose_mode(const char *name) {
  // A leading "pqk" is optional: "pqkelf32lriscv" and "elf32lriscv" both select the second table
  // entry. The rest must match exactly.
  const char *wanted = strncmp(name, "pqk", 3) == 0 ? name + 3 : name;
  for (const qk_emulation_type *const *e = qk_emulations; *e != nullptr; ++e) {
    if (strcmp((*e)->emulation_name, wanted) == 0) {
      qk_current_emulation = *e;
      return;
    }
  }
  // Reached when no entry matched, with the current emulation unchanged. The %F stands in a
  // message of its own at the end so that the valid names are written first.
  info_stderr("%P: unrecognised emulation mode: %s\n", name);
  fputs("Supported emulations: ", stderr);
  qkemul_list_emulations(stderr);
  info_stderr("%F\n");
}

void qkemul_list_emulations(FILE *stream) {
  for (const qk_emulation_type *const *e = qk_emulations; *e != nullptr; ++e) {
    // The blank goes before each name but the first, so the line has no trailing one; the newline
    // is left to the caller.
    if (e != qk_emulations) fputc(' ', stream);
    fputs((*e)->emulation_name, stream);
  }
}

void qkemul_list_emulation_options(FILE *stream) {
  bool any = false;
  for (const qk_emulation_type *const *e = qk_emulations; *e != nullptr; ++e) {
    if ((*e)->list_options == nullptr) continue;
    fprintf(stream, "%s: \n", (*e)->emulation_name);
    (*e)->list_options(stream);
    any = true;
  }
  if (!any) fputs("  no emulation specific options.\n", stream);
}

void print_version(int flags) {
  printf("vemo qk %s\n", qk_version_text);
  // Bit 1 adds the notice and bit 0 the emulation names: 0 prints the version alone, 3 prints
  // everything.
  if (flags & 2) {
    printf("Copyright (C) 2025 vemo marlix.\n");
    printf("This program comes with ABSOLUTELY NO WARRANTY; see its licence for details.\n");
  }
  if (flags & 1) {
    printf("  Supported emulations:\n");
    for (const qk_emulation_type *const *e = qk_emulations; *e != nullptr; ++e)
      printf("   %s\n", (*e)->emulation_name);
  }
}
