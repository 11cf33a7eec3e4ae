// A dynamic link in the making for the tests of .dynsym, the hash tables,
// .dynstr and symbol versions: a RISC-V output with one allocated output
// section, an input (dynobj) holding the linker-made dynamic sections, the
// ELF link hash table with its .dynstr builder, and helpers that define,
// reference and export symbols the way adding inputs would.
#pragma once

#include "objfile/core/libzorv.h"
#include "objfile/core/linker.h"
#include "objfile/core/opncls.h"
#include "objfile/core/section.h"
#include "objfile/elf/elf-strtab.h"
#include "objfile/elf/elf-versions.h"
#include "objfile/elflink/elflink-dynamic.h"
#include "objfile/elflink/elflink.h"
#include "tests/unit/objfile/elf/elf_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fnmatch.h>
#include <memory>
#include <string>
#include <vector>

namespace elflink_dynsym_fixture {

struct output_closer {
  void operator()(zorv *zfile) const { zorv_close_all_done(zfile); }
};
using output_handle = std::unique_ptr<zorv, output_closer>;

// What the library reported through its error handler.
inline std::vector<std::string> &messages() {
  static std::vector<std::string> log;
  return log;
}
inline int append_text(void *stream, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0)
    static_cast<std::string *>(stream)->append(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
  return n;
}
// The text as the library's printer formats it (%pB names a file).
inline void record_message(const char *format, va_list ap) {
  std::string text;
  _zorv_vprint(append_text, &text, format, ap);
  messages().push_back(text);
}

// The match function of test version nodes: exact names and globs.
inline elf_version_pattern *match_pattern(elf_version_pattern_head *head,
                                          elf_version_pattern *previous, const char *name) {
  elf_version_pattern *p = previous != nullptr ? previous->next : head->list;
  for (; p != nullptr; p = p->next) {
    if (p->literal ? strcmp(p->pattern, name) == 0 : fnmatch(p->pattern, name, 0) == 0) return p;
  }
  return nullptr;
}

struct dyn_link {
  elf_fixture::temp_dir dir;
  output_handle output;
  output_handle dynobj;
  zorv_link_info info{};
  zorv_link_callbacks callbacks{};
  elf_link_hash_table *htab = nullptr;
  asection *text_out = nullptr; // the output's .text
  asection *text_in = nullptr;  // dynobj's .text, placed in it
  // Version-script nodes and patterns the test made; the link keeps
  // pointers into them.
  std::vector<std::unique_ptr<elf_version_node>> nodes;
  std::vector<std::unique_ptr<elf_version_pattern>> patterns;
  std::vector<std::unique_ptr<elf_version_dep>> deps;
  zorv_error_handler_type saved_handler = nullptr;

  explicit dyn_link(const zorv_target &target = riscv_elf64_vec,
                    zorv_link_output_type type = zorv_link_output_shared) {
    output.reset(zorv_openw(dir.path("libout.so").c_str(), target.name));
    EXPECT_TRUE(zorv_set_format(output.get(), zorv_object));
    dynobj.reset(zorv_openw(dir.path("in.o").c_str(), target.name));
    EXPECT_TRUE(zorv_set_format(dynobj.get(), zorv_object));

    text_out = zorv_make_section_with_flags(output.get(), ".text",
                                            SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS);
    text_in = zorv_make_section_with_flags(dynobj.get(), ".text",
                                           SEC_ALLOC | SEC_LOAD | SEC_CODE | SEC_HAS_CONTENTS);
    text_in->output_section = text_out;

    info.hash = _zorv_elf_link_hash_table_create(output.get());
    output->link.hash = info.hash;
    htab = elf_hash_table(&info);
    info.output_zorv = output.get();
    info.callbacks = &callbacks;
    info.output_type = type;
    info.emit_hash = 1;
    info.emit_gnu_hash = 1;
    info.spare_dynamic_tags = 5;

    htab->dynobj = dynobj.get();
    htab->dynstr = _zorv_elf_strtab_init();
    flagword flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_LINKER_CREATED;
    for (const char *name :
         {".gnu.version_d", ".gnu.version", ".gnu.version_r", ".hash", ".gnu.hash", ".dynstr"})
      zorv_make_section_anyway_with_flags(dynobj.get(), name, flags | SEC_READONLY);
    htab->dynsym =
        zorv_make_section_anyway_with_flags(dynobj.get(), ".dynsym", flags | SEC_READONLY);
    htab->dynamic = zorv_make_section_anyway_with_flags(dynobj.get(), ".dynamic", flags);
    htab->dynamic_sections_created = true;

    messages().clear();
    saved_handler = zorv_set_error_handler(record_message);
    zorv_clear_error();
  }
  ~dyn_link() {
    zorv_set_error_handler(saved_handler);
    info.hash->hash_table_free(output.get());
  }

  zorv *out() { return output.get(); }
  asection *dyn_section(const char *name) { return zorv_get_linker_section(dynobj.get(), name); }

  elf_link_hash_entry *lookup(const char *name) {
    return elf_link_hash_lookup(htab, name, false, false, false);
  }
  // A regular definition in .text, made dynamic.
  elf_link_hash_entry *define(const char *name, bool dynamic = true) {
    elf_link_hash_entry *h = elf_link_hash_lookup(htab, name, true, true, false);
    h->root.type = zorv_link_hash_defined;
    h->root.u.def.section = text_in;
    h->root.u.def.value = 0;
    h->regular_definition = 1;
    h->non_elf = 0;
    h->type = STT_FUNC;
    if (dynamic) EXPECT_TRUE(zorv_elf_link_record_dynamic_symbol(&info, h));
    return h;
  }
  // An undefined reference, made dynamic.
  elf_link_hash_entry *reference(const char *name) {
    elf_link_hash_entry *h = elf_link_hash_lookup(htab, name, true, true, false);
    h->root.type = zorv_link_hash_undefined;
    h->root.u.undef.owner = dynobj.get();
    h->regular_reference = 1;
    h->non_elf = 0;
    EXPECT_TRUE(zorv_elf_link_record_dynamic_symbol(&info, h));
    return h;
  }

  // A version node appended to the script, with global and local patterns.
  elf_version_node *add_node(const char *name, std::vector<const char *> globals,
                             std::vector<const char *> locals = {},
                             std::vector<elf_version_node *> depends = {}) {
    auto node = std::make_unique<elf_version_node>();
    node->name = name;
    node->name_indx = UINT32_MAX;
    node->match = match_pattern;
    uint32_t numbered = 0;
    elf_version_node **tail = &info.version_info;
    for (; *tail != nullptr; tail = &(*tail)->next)
      if ((*tail)->vernum != 0) ++numbered;
    node->vernum = *name != '\0' ? numbered + 1 : 0;
    auto fill = [&](elf_version_pattern_head &head, const std::vector<const char *> &list) {
      elf_version_pattern **ptail = &head.list;
      for (const char *text : list) {
        auto p = std::make_unique<elf_version_pattern>();
        p->pattern = text;
        p->literal = strpbrk(text, "*?[") == nullptr;
        *ptail = p.get();
        ptail = &p->next;
        patterns.push_back(std::move(p));
      }
    };
    fill(node->globals, globals);
    fill(node->locals, locals);
    elf_version_dep **dtail = &node->deps;
    for (elf_version_node *d : depends) {
      auto dep = std::make_unique<elf_version_dep>();
      dep->version_needed = d;
      *dtail = dep.get();
      dtail = &dep->next;
      deps.push_back(std::move(dep));
    }
    *tail = node.get();
    nodes.push_back(std::move(node));
    return *tail;
  }

  // One more reference on every .dynstr string, so that their texts can
  // still be read after sizing used up the references it rewrote.
  void keep_strings() {
    for (size_t i = 1; i < _zorv_elf_strtab_count(htab->dynstr); ++i)
      _zorv_elf_strtab_addref(htab->dynstr, i);
  }
  // The finished .dynstr text of a final offset (after keep_strings).
  std::string dynstr_at(uint64_t offset) {
    for (size_t i = 1; i < _zorv_elf_strtab_count(htab->dynstr); ++i) {
      zorv_size_type off = 0;
      const char *s = _zorv_elf_strtab_str(htab->dynstr, i, &off);
      if (s == nullptr) continue;
      size_t len = strlen(s);
      if (offset >= off && offset <= off + len) return std::string(s + (offset - off));
    }
    return "?";
  }
};

} // namespace elflink_dynsym_fixture
