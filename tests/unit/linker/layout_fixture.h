// A small link for the sizing and writer tests: a script parsed by the real
// grammar, an output descriptor whose sections stand for the script's output
// sections, and input sections placed into them the way mapping would
// place them (an input-section statement under the section's first wildcard
// rule). Messages are captured from standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "linker/qk.h"
#include "linker/qkbuild.h"
#include "linker/qkexp.h"
#include "linker/qkgram.h"
#include "linker/qklang.h"
#include "linker/qklex.h"
#include "linker/qkmapping.h"
#include "linker/qkmisc.h"
#include "linker/qksize.h"
#include "objfile/core/linker.h"
#include "objfile/core/section.h"
#include "objfile/core/targets.h"
#include "tests/unit/objfile/core/section_fixture.h"

namespace layout_fixture {

using section_fixture::file_handle;

// Everything relax_section was asked, and what it shrinks: the sizes a
// section takes on its successive relaxation calls.
struct relax_plan {
  asection *section = nullptr;
  std::vector<zorv_size_type> sizes;
  size_t calls = 0;
  std::vector<std::string> log;
};
inline relax_plan relax;

inline bool test_relax_section(zorv *, asection *sec, zorv_link_info *info, bool *again) {
  relax.log.push_back(std::string(sec->name) + " pass " + std::to_string(info->relax_pass) +
                      " trip " + std::to_string(info->relax_trip));
  *again = false;
  if (sec != relax.section || relax.calls >= relax.sizes.size()) return true;
  zorv_size_type next = relax.sizes[relax.calls++];
  *again = next != sec->size;
  sec->size = next;
  return true;
}

inline const zorv_target input_target = [] {
  zorv_target t = section_fixture::make_target();
  t.name = "layout-input";
  t.relax_section = test_relax_section;
  return t;
}();

inline const zorv_target output_target = [] {
  zorv_target t = section_fixture::make_target();
  t.name = "layout-output";
  t.link_hash_table_create = _zorv_generic_link_hash_table_create;
  return t;
}();

inline const zorv_target big_output_target = [] {
  zorv_target t = section_fixture::make_target(true);
  t.name = "layout-output-big";
  t.link_hash_table_create = _zorv_generic_link_hash_table_create;
  return t;
}();

class Layout : public ::testing::Test {
protected:
  void SetUp() override {
    qk_settings_init(nullptr);
    program_name = "qk";
    qklex_reset();
    qkgram_reset();
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    lang_init(false);
    qkexp_init(false);
    qkbuild_init();
    exp_state = {};
    statement_iteration = 0;
    sizing_iteration = 0;
    data_segment_align_statement = nullptr;
    data_segment_relro_end_statement = nullptr;
    relax = {};
    map_head_is_link_order = false;
    link_info.relax_pass = 1;
    link_info.disable_target_specific_optimizations = 2;
    link_info.maxpagesize = 0x1000;
    link_info.commonpagesize = 0x1000;
    config.make_executable = true;
    open_output(&output_target);
    input = section_fixture::new_file(&input_target, read_direction, "a.o");
  }

  void TearDown() override {
    free_output();
    input.reset();
    qklex_reset();
    qkgram_reset();
    qkexp_finish(false);
    lang_finish();
    object_stack_free(&stat_obstack, nullptr);
    object_stack_free(&trie_obstack, nullptr);
    memory_region_list = {nullptr, &memory_region_list.head};
    lang_list_init(&constructor_list);
    exp_state = {};
    data_segment_align_statement = nullptr;
    data_segment_relro_end_statement = nullptr;
    relax = {};
  }

  void open_output(const zorv_target *target) {
    free_output();
    output = section_fixture::new_file(target, write_direction, "out");
    output->arch_info = &_zorv_riscv_rv64_arch;
    link_info.output_zorv = output.get();
    link_info.hash = target->link_hash_table_create(output.get());
    ASSERT_NE(link_info.hash, nullptr);
  }

  void free_output() {
    if (output == nullptr) return;
    _zorv_generic_link_hash_table_free(output.get());
    link_info.hash = nullptr;
    link_info.output_zorv = nullptr;
    output.reset();
  }

  // Parses a script and makes an output section for each of its output
  // sections, in order.
  void script(const char *text) {
    qklex_redirect_to_string(text, "t.ld", 1);
    parser_input = input_script;
    ASSERT_EQ(yyparse(), 0) << text;
    for (lang_output_section_statement_type *os = output_section_chain.head; os != nullptr;
         os = os->next_os) {
      if (os == abs_output_section || os->zorv_section != nullptr) continue;
      flagword flags = os->flags;
      if (os->sectype == noalloc_section) flags = SEC_NO_FLAGS;
      os->zorv_section = zorv_make_section_anyway_with_flags(output.get(), os->name, flags);
      os->zorv_section->output_section = os->zorv_section;
    }
    // The link driver gives the regions their origins and lengths.
    for (lang_memory_region_type *r = memory_region_list.head; r != nullptr; r = r->next) {
      if (r->origin_exp != nullptr) {
        exp_fold_tree_no_dot(r->origin_exp, nullptr);
        if (exp_state.result.valid) r->origin = r->current = exp_state.result.value;
      }
      if (r->length_exp != nullptr) {
        exp_fold_tree_no_dot(r->length_exp, nullptr);
        if (exp_state.result.valid) r->length = exp_state.result.value;
      }
    }
  }

  // A symbol an input refers to and nothing defines yet.
  void reference(const char *name) {
    zorv_link_hash_entry *h = zorv_link_hash_lookup(link_info.hash, name, true, true, false);
    h->type = zorv_link_hash_undefined;
    h->u.undef.owner = nullptr;
  }

  lang_output_section_statement_type *os(const char *name) {
    return lang_output_section_statement_lookup(name, lang_constraint_none, 0);
  }
  asection *out(const char *name) { return os(name)->zorv_section; }

  // An input section of a.o.
  asection *in(const char *name, zorv_size_type size, uint32_t align_power,
               flagword flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_CODE) {
    asection *s = zorv_make_section_anyway_with_flags(input.get(), name, flags);
    s->size = size;
    s->alignment_power = align_power;
    return s;
  }

  // Places an input section under the first wildcard rule of an output
  // section (or at the end of its statements when it has none).
  lang_input_section_type *place(const char *os_name, asection *section) {
    lang_output_section_statement_type *o = os(os_name);
    lang_statement_list_type *list = &o->children;
    for (lang_statement_union_type *s = o->children.head; s != nullptr; s = s->header.next)
      if (s->header.kind == lang_wild_statement_enum) {
        list = &s->wild_statement.children;
        break;
      }
    auto *is = new_stat<lang_input_section_type>(lang_input_section_enum, list);
    is->section = section;
    asection *o_sec = o->zorv_section;
    section->output_section = o_sec;
    o_sec->flags |= section->flags & (SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_CODE |
                                      SEC_DATA | SEC_READONLY | SEC_THREAD_LOCAL);
    if ((o->flags & SEC_NEVER_LOAD) != 0) o_sec->flags &= ~(SEC_LOAD | SEC_HAS_CONTENTS);
    if (o_sec->alignment_power < section->alignment_power)
      o_sec->alignment_power = section->alignment_power;
    if (o_sec->map_tail.s != nullptr)
      o_sec->map_tail.s->map_head.s = section;
    else
      o_sec->map_head.s = section;
    o_sec->map_tail.s = section;
    return is;
  }

  zorv_link_hash_entry *symbol(const char *name) {
    return zorv_link_hash_lookup(link_info.hash, name, false, false, false);
  }
  zorv_vma symbol_value(const char *name) {
    zorv_link_hash_entry *h = symbol(name);
    EXPECT_NE(h, nullptr) << name;
    if (h == nullptr) return 0;
    return h->u.def.value + h->u.def.section->vma;
  }

  // A full layout as the link driver and the default emulation do it.
  std::string layout(bool check_regions = true) {
    testing::internal::CaptureStderr();
    lang_size_sections(nullptr, check_regions);
    lang_do_assignments(lang_assigning_phase_enum);
    lang_do_assignments(lang_final_phase_enum);
    return testing::internal::GetCapturedStderr();
  }

  file_handle output;
  file_handle input;
};

} // namespace layout_fixture
