// A small link for the mapping and orphan tests: a script parsed by the
// real grammar, input files held in memory with sections of chosen names,
// flags and alignments (plain files or files that look like ELF: per-section
// ELF data with a type and flags), archive members, and an output descriptor
// of either kind. The RISC-V emulation is current, so orphans go through the
// ELF placement.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkemul.h"
#include "linker/qkexp.h"
#include "linker/qkgram.h"
#include "linker/qklang.h"
#include "linker/qklex.h"
#include "linker/qkmapping.h"
#include "linker/qkmisc.h"
#include "linker/qkorphan.h"
#include "objfile/core/linker.h"
#include "objfile/core/section.h"
#include "objfile/core/targets.h"
#include "objfile/elf/elf-defs.h"
#include "objfile/elf/elf.h"
#include "tests/unit/objfile/core/section_fixture.h"

namespace mapping_fixture {

using section_fixture::file_handle;

// ELF-looking files: every section carries zeroed ELF section data.
inline bool elf_section_hook(zorv *zfile, asection *sec) {
  if (!_zorv_generic_new_section_hook(zfile, sec)) return false;
  sec->format_data = zorv_zalloc(zfile, sizeof(elf_section_data));
  return sec->format_data != nullptr;
}

// What the ELF output's private-data copy does that placement relies on:
// the first input's type, flags and linked-to section.
inline bool elf_init_section(zorv *, asection *isec, zorv *, asection *osec, zorv_link_info *) {
  auto *i = static_cast<elf_section_data *>(isec->format_data);
  auto *o = static_cast<elf_section_data *>(osec->format_data);
  if (i == nullptr || o == nullptr) return true;
  if (o->this_hdr.sh_type == SHT_NULL) o->this_hdr.sh_type = i->this_hdr.sh_type;
  o->this_hdr.sh_flags |= i->this_hdr.sh_flags;
  o->this_hdr.sh_info = i->this_hdr.sh_info;
  return true;
}

// A group section is one with the GROUP flag, as ELF's SHT_GROUP sections are.
inline bool group_flag_section(zorv *, const asection *sec) {
  return (sec->flags & SEC_GROUP) != 0;
}

inline zorv_target make_target(bool elf) {
  zorv_target t = section_fixture::make_target();
  t.name = elf ? "map-elf" : "map-plain";
  t.is_group_section = group_flag_section;
  t.link_just_syms = _zorv_generic_link_just_syms;
  t.lookup_section_flags = _zorv_generic_lookup_section_flags;
  if (elf) {
    t.flavour = zorv_target_elf_flavour;
    t.new_section_hook = elf_section_hook;
    t.init_private_section_data = elf_init_section;
  }
  return t;
}
inline const zorv_target plain_target = make_target(false);
inline const zorv_target elf_target = make_target(true);

class MapTest : public ::testing::Test {
protected:
  std::vector<file_handle> files;
  file_handle output;
  std::list<std::string> kept;

  void SetUp() override {
    qk_settings_init(nullptr);
    program_name = "qk";
    qklex_reset();
    qkgram_reset();
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    lang_init(false);
    qkexp_init(false);
    exp_state = {};
    statement_iteration = 0;
    sort_section = sort_none;
    unique_section_patterns = nullptr;
    common_output_section = nullptr;
    map_head_is_link_order = false;
    qkemul_choose_mode("elf64lriscv");
    qkorphan_elf_reset();
    link_info.path_separator = ':';
    config.make_executable = true;
    open_output(false);
  }

  void TearDown() override {
    link_info.output_zorv = nullptr;
    output.reset();
    files.clear();
    qklex_reset();
    qkgram_reset();
    qkexp_finish(false);
    lang_finish();
    object_stack_free(&stat_obstack, nullptr);
    object_stack_free(&trie_obstack, nullptr);
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    exp_state = {};
    unique_section_patterns = nullptr;
    sort_section = sort_none;
    common_output_section = nullptr;
    qkorphan_elf_reset();
  }

  void open_output(bool elf) {
    output = section_fixture::new_file(elf ? &elf_target : &plain_target, write_direction, "out");
    if (elf) output->tdata = zorv_zalloc(output.get(), sizeof(elf_object_data));
    link_info.output_zorv = output.get();
  }

  const char *keep(const std::string &text) { return kept.emplace_back(text).c_str(); }

  void script(const char *text) {
    qklex_redirect_to_string(text, "t.ld", 1);
    parser_input = input_script;
    ASSERT_EQ(yyparse(), 0) << text;
  }

  lang_input_statement_type *new_statement(zorv *zfile, const char *name) {
    auto *st = stat_alloc_record<lang_input_statement_type>();
    st->header.kind = lang_input_statement_enum;
    st->filename = st->local_sym_name = keep(name);
    st->the_zorv = zfile;
    st->flags.real = 1;
    st->flags.loaded = 1;
    zfile->usrdata = st;
    return st;
  }

  void chain_input(lang_input_statement_type *st) {
    *input_statement_chain.tail = st;
    input_statement_chain.tail = &st->next_real_file;
  }
  void chain_loaded(lang_input_statement_type *st) {
    *loaded_file_chain.tail = st;
    loaded_file_chain.tail = &st->next_loaded;
  }

  // A plain input file (or an ELF-looking one).
  zorv *file(const char *name, bool elf = false) {
    files.push_back(
        section_fixture::new_file(elf ? &elf_target : &plain_target, read_direction, keep(name)));
    zorv *zfile = files.back().get();
    if (elf) zfile->tdata = zorv_zalloc(zfile, sizeof(elf_object_data));
    lang_input_statement_type *st = new_statement(zfile, name);
    chain_input(st);
    chain_loaded(st);
    return zfile;
  }

  // An archive, given by its file name.
  zorv *archive(const char *name) {
    files.push_back(section_fixture::new_file(&plain_target, read_direction, keep(name)));
    zorv *zfile = files.back().get();
    zfile->format = zorv_archive;
    lang_input_statement_type *st = new_statement(zfile, name);
    chain_input(st);
    chain_loaded(st);
    return zfile;
  }

  // A loaded member of an archive; `position` orders members in the archive.
  zorv *member(zorv *ar, const char *name, ufile_ptr position) {
    files.push_back(section_fixture::new_file(&plain_target, read_direction, keep(name)));
    zorv *zfile = files.back().get();
    zfile->my_archive = ar;
    zfile->proxy_origin = position;
    chain_loaded(new_statement(zfile, name));
    return zfile;
  }

  asection *section(zorv *zfile, const char *name,
                    flagword flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_CODE |
                                     SEC_READONLY,
                    uint32_t align_power = 0, zorv_size_type size = 4) {
    asection *s = zorv_make_section_anyway_with_flags(zfile, keep(name), flags);
    s->alignment_power = align_power;
    s->size = size;
    return s;
  }

  static elf_section_data *elf(asection *s) {
    return static_cast<elf_section_data *>(s->format_data);
  }

  // Both matching passes of the driver and the mapping.
  void map() {
    lang_match_wildcards();
    lang_mark_keep_sections(root_statement_list.head);
    lang_for_each_statement(reset_wild_matches);
    lang_match_wildcards();
    update_wild_statements(root_statement_list.head);
    ++statement_iteration;
    map_input_to_output_sections(root_statement_list.head, nullptr, nullptr);
  }

  lang_output_section_statement_type *os(const char *name) {
    return lang_output_section_statement_lookup(name, lang_constraint_none, 0);
  }

  // "file:section" for every input section placed under an output-section
  // statement, in statement order.
  static void collect(lang_statement_union_type *s, std::vector<std::string> &out) {
    for (; s != nullptr; s = s->header.next) {
      if (s->header.kind == lang_input_section_enum) {
        asection *sec = s->input_section.section;
        std::string file = sec->owner->filename;
        if (sec->owner->my_archive != nullptr)
          file = std::string(sec->owner->my_archive->filename) + "(" + file + ")";
        out.push_back(file + ":" + sec->name);
      } else if (s->header.kind == lang_wild_statement_enum) {
        collect(s->wild_statement.children.head, out);
      } else if (s->header.kind == lang_group_statement_enum) {
        collect(s->group_statement.children.head, out);
      }
    }
  }
  std::vector<std::string> placed(lang_output_section_statement_type *o) {
    std::vector<std::string> out;
    if (o != nullptr) collect(o->children.head, out);
    return out;
  }
  std::vector<std::string> placed(const char *name) { return placed(os(name)); }

  // Names on output_section_chain after "*ABS*".
  static std::vector<std::string> chain_names() {
    std::vector<std::string> out;
    for (lang_output_section_statement_type *o = output_section_chain.head; o != nullptr;
         o = o->next_os)
      if (o != abs_output_section) out.push_back(o->name);
    return out;
  }

  // The output-section statements of the root list, in list order.
  static std::vector<std::string> list_names() {
    std::vector<std::string> out;
    for (lang_statement_union_type *s = root_statement_list.head; s != nullptr; s = s->header.next)
      if (s->header.kind == lang_output_section_statement_enum &&
          &s->output_section_statement != abs_output_section)
        out.push_back(s->output_section_statement.name);
    return out;
  }

  // The output file's section list.
  std::vector<std::string> output_sections() {
    std::vector<std::string> out;
    for (asection *s = output->sections; s != nullptr; s = s->next)
      out.push_back(s->name);
    return out;
  }

  // The chain and the list agree in both directions.
  static void check_chain_links() {
    lang_output_section_statement_type *prev = nullptr;
    lang_output_section_statement_type **link = &output_section_chain.head;
    for (lang_output_section_statement_type *o = output_section_chain.head; o != nullptr;
         o = o->next_os) {
      EXPECT_EQ(o->prev_os, prev) << o->name;
      prev = o;
      link = &o->next_os;
    }
    EXPECT_EQ(output_section_chain.tail, link);
    lang_statement_union_type **tail = &root_statement_list.head;
    while (*tail != nullptr)
      tail = &(*tail)->header.next;
    EXPECT_EQ(root_statement_list.tail, tail);
  }
  void check_section_links() {
    asection *prev = nullptr;
    for (asection *s = output->sections; s != nullptr; s = s->next) {
      EXPECT_EQ(s->prev, prev) << s->name;
      prev = s;
    }
    EXPECT_EQ(output->section_last, prev);
  }
};

} // namespace mapping_fixture
