// A RISC-V link set up by hand for the back end's tests: an output file with
// the RISC-V link hash table, a link-information record with callbacks that
// collect what they are told, and inputs made by clang-19/llvm-mc-19 whose
// global symbols are entered into the table the way the ELF linker would
// (defined ones with their section and value, the others undefined).
#pragma once

#include "objfile/core/libzorv.h"
#include "objfile/core/opncls.h"
#include "objfile/elflink/elflink-relocs.h"
#include "objfile/riscv/elfnn-riscv-link.h"
#include "tests/unit/objfile/elf/elf_fixture.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace riscv_link_fixture {

using namespace elf_fixture;

// Collects what the library prints through the front end's printers.
inline std::vector<std::string> &printed() {
  static std::vector<std::string> texts;
  return texts;
}

inline void collect_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  printed().push_back(buf);
}

struct output_closer {
  void operator()(zorv *zfile) const { zorv_close_all_done(zfile); }
};

// One link: the output, its table and the inputs.
class riscv_link {
public:
  // `target` names the output target, e.g. "elf64-littleriscv".
  riscv_link(const char *target, zorv_link_output_type type) {
    printed().clear();
    callbacks_.error_printf = collect_printf;
    callbacks_.info_printf = collect_printf;
    callbacks_.map_printf = collect_printf;
    info.callbacks = &callbacks_;
    info.output_type = type;
    info.dynamic_undefined_weak = -1;
    output.reset(zorv_openw(dir.path("out").c_str(), target));
    if (output == nullptr || !zorv_set_format(output.get(), zorv_object)) {
      ADD_FAILURE() << "cannot make the output";
      return;
    }
    info.output_zorv = output.get();
    info.input_zorvs_tail = &info.input_zorvs;
    info.hash = riscv_elf_link_hash_table_create(output.get());
    htab = riscv_elf_hash_table(&info);
    if (htab == nullptr) ADD_FAILURE() << "no RISC-V link hash table";
  }

  ~riscv_link() {
    // Inputs go after the table: the table's entries point into them.
    output.reset();
    inputs_.clear();
  }

  riscv_link(const riscv_link &) = delete;
  riscv_link &operator=(const riscv_link &) = delete;

  // Assembles (".s") or compiles (".c") `source` for `triple` and adds the
  // object to the link; null when that fails.
  zorv *add_source(const std::string &name, const std::string &source, const std::string &triple,
                   const std::string &flags = "") {
    std::string src = dir.write(name, source);
    std::string obj = dir.path(name + ".o");
    bool assembly = name.size() > 2 && name.compare(name.size() - 2, 2, ".s") == 0;
    std::string command = assembly ? "llvm-mc-19 -triple=" + triple + " -filetype=obj " + flags +
                                         " " + src + " -o " + obj + " 2>&1"
                                   : "clang-19 --target=" + triple + " -c " + flags + " " + src +
                                         " -o " + obj + " 2>&1";
    command_result r = run(command);
    if (r.status != 0) {
      ADD_FAILURE() << command << "\n" << r.output;
      return nullptr;
    }
    return add_object(obj);
  }

  zorv *add_object(const std::string &path) {
    file_handle f = open_object(path);
    if (f == nullptr) {
      ADD_FAILURE() << "cannot open " << path;
      return nullptr;
    }
    zorv *input = f.get();
    inputs_.push_back(std::move(f));
    *info.input_zorvs_tail = input;
    info.input_zorvs_tail = &input->link.next;
    enter_symbols(input);
    return input;
  }

  // Runs the scan over every section of `input` with relocations.
  bool scan(zorv *input) {
    for (asection *s = input->sections; s != nullptr; s = s->next) {
      if (s->reloc_count == 0) continue;
      Elf_Internal_Rela *relocs = _zorv_elf_link_read_relocs(input, s, nullptr, nullptr, true);
      if (relocs == nullptr) {
        ADD_FAILURE() << "cannot read the relocations of " << s->name;
        return false;
      }
      if (!riscv_elf_check_relocs(input, &info, s, relocs)) return false;
    }
    return true;
  }

  // The kept relocations of a section of `input` (read once, then shared
  // with the scan, so a test may change them first).
  Elf_Internal_Rela *relocs(zorv *input, const char *section) {
    asection *s = zorv_get_section_by_name(input, section);
    if (s == nullptr) return nullptr;
    return _zorv_elf_link_read_relocs(input, s, nullptr, nullptr, true);
  }

  // The index of the symbol `name` in the symbol table of `input`.
  static uint64_t symbol_index(zorv *input, const char *name) {
    Elf_Internal_Shdr *hdr = &elf_tdata(input)->symtab_hdr;
    size_t count = hdr->sh_size / hdr->sh_entsize;
    Elf_Internal_Sym *syms = zorv_elf_get_elf_syms(input, hdr, count, 0, nullptr, nullptr, nullptr);
    uint64_t found = ~uint64_t(0);
    for (size_t i = 0; syms != nullptr && i < count; i++) {
      const char *n = zorv_elf_symbol_name(input, hdr, &syms[i], nullptr);
      if (n != nullptr && std::string(n) == name) {
        found = i;
        break;
      }
    }
    free(syms);
    return found;
  }

  elf_link_hash_entry *entry(const char *name) {
    return elf_link_hash_lookup(&htab->elf, name, false, false, false);
  }
  riscv_elf_link_hash_entry *riscv_entry(const char *name) {
    elf_link_hash_entry *h = entry(name);
    return h == nullptr ? nullptr : riscv_elf_hash_entry(h);
  }

  temp_dir dir;
  zorv_link_info info{};
  std::unique_ptr<zorv, output_closer> output;
  riscv_elf_link_hash_table *htab = nullptr;

private:
  // The global symbols of an input, as the ELF linker enters them.
  void enter_symbols(zorv *input) {
    Elf_Internal_Shdr *hdr = &elf_tdata(input)->symtab_hdr;
    if (hdr->sh_entsize == 0) return;
    size_t count = hdr->sh_size / hdr->sh_entsize;
    size_t locals = hdr->sh_info;
    if (count <= locals) return;
    Elf_Internal_Sym *syms = zorv_elf_get_elf_syms(input, hdr, count, 0, nullptr, nullptr, nullptr);
    ASSERT_NE(syms, nullptr);
    auto **hashes = static_cast<elf_link_hash_entry **>(
        zorv_zalloc(input, (count - locals) * sizeof(elf_link_hash_entry *)));
    elf_tdata(input)->sym_hashes = hashes;
    for (size_t i = locals; i < count; i++) {
      const Elf_Internal_Sym &sym = syms[i];
      const char *name = zorv_elf_symbol_name(input, hdr, &sym, nullptr);
      elf_link_hash_entry *h = elf_link_hash_lookup(&htab->elf, name, true, true, false);
      ASSERT_NE(h, nullptr);
      bool weak = ELF_ST_BIND(sym.st_info) == STB_WEAK;
      if (sym.st_shndx != SHN_UNDEF) {
        h->root.type = weak ? zorv_link_hash_defweak : zorv_link_hash_defined;
        h->root.u.def.section = sym.st_shndx == SHN_ABS
                                    ? zorv_abs_section_ptr
                                    : zorv_elf_index_to_section(input, sym.st_shndx);
        h->root.u.def.value = sym.st_value;
        h->regular_definition = 1;
        h->type = ELF_ST_TYPE(sym.st_info);
        h->size = sym.st_size;
      } else if (h->root.type == zorv_link_hash_new) {
        h->root.type = weak ? zorv_link_hash_undefweak : zorv_link_hash_undefined;
        h->root.u.undef.owner = input;
      }
      h->other = sym.st_other;
      h->non_elf = 0;
      hashes[i - locals] = h;
    }
    free(syms);
  }

  zorv_link_callbacks callbacks_{};
  std::vector<file_handle> inputs_;
};

} // namespace riscv_link_fixture
