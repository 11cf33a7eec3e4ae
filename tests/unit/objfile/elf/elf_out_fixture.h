// Shared pieces of the ELF output tests: a copy of an object through the
// library's public operations (as a copy tool would do it: open, create an
// output of the same target, copy sections, contents, symbols and
// relocations, close), and outputs built in memory section by section.
//
// Nothing here uses the test framework, so the fuzz target of the copy path
// includes it as well.
#pragma once

#include "objfile/core/zorv.h"
#include "objfile/elf/elf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace elf_out_fixture {

// Reads the symbols of a file into a NULL-ended array; empty on failure.
inline std::vector<asymbol *> read_symbols(zorv *ifile) {
  const zorv_target *t = ifile->target;
  long bound = t->symtab_upper_bound(ifile);
  if (bound < 0 || uint64_t(bound) > (uint64_t(1) << 28)) return {};
  std::vector<asymbol *> syms(size_t(bound) / sizeof(asymbol *) + 1, nullptr);
  long n = t->canonicalize_symtab(ifile, syms.data());
  if (n < 0) return {};
  syms.resize(size_t(n) + 1);
  syms[size_t(n)] = nullptr;
  return syms;
}

// What a copy keeps alive until the output is closed.
struct copy_state {
  std::vector<asymbol *> symbols;
  std::vector<std::vector<arelent *>> relocs;
};

// Copies the object `ifile` into a new file `out_path` of the same target.
// `extra_flags` are added to the output's file flags. False when any step
// fails (the output is then closed and may be incomplete).
// `failed_step`, when given, receives the name of the step that failed.
inline bool copy_object(zorv *ifile, const char *out_path, flagword extra_flags = 0,
                        std::string *failed_step = nullptr) {
  const zorv_target *t = ifile->target;
  zorv *ofile = zorv_openw(out_path, t->name);
  if (ofile == nullptr) return false;
  copy_state state;
  const char *step = "format";
  std::string section_step;
  auto at = [&](const char *name) {
    step = name;
    return true;
  };
  bool ok = zorv_set_format(ofile, zorv_object);
  ok = ok && at("flags") &&
       zorv_set_file_flags(ofile, (ifile->flags & t->object_flags) | extra_flags);
  ok = ok && at("start") && zorv_set_start_address(ofile, ifile->start_address);
  ok = ok && at("arch") && t->set_arch_mach(ofile, zorv_get_arch(ifile), zorv_get_mach(ifile));

  // The symbols first: a group section names its signature symbol.
  if (ok && at("symbols")) {
    state.symbols = read_symbols(ifile);
    if (state.symbols.empty()) ok = false;
  }

  // Sections, with their ELF data.
  for (asection *isec = ifile->sections; ok && isec != nullptr; isec = isec->next) {
    if ((isec->flags & SEC_GROUP) != 0 && ifile->target->flavour == zorv_target_elf_flavour)
      if (asymbol *signature = zorv_group_signature_symbol(isec, state.symbols.data()))
        elf_section_data_of(isec)->group_name.id = signature;
    asection *osec = zorv_make_section_anyway_with_flags(ofile, isec->name, isec->flags);
    if (osec == nullptr) {
      ok = false;
      break;
    }
    ok = at("sections") && zorv_set_section_size(osec, isec->size);
    osec->vma = isec->vma;
    osec->lma = isec->lma;
    osec->alignment_power = isec->alignment_power;
    osec->entsize = isec->entsize;
    isec->output_section = osec;
    isec->output_offset = 0;
    ok = ok && t->copy_private_section_data(ifile, isec, ofile, osec, nullptr);
  }
  ok = ok && at("private header data") && t->copy_private_header_data(ifile, ofile);

  // Symbols: the input's own records, as they are.
  if (ok) {
    for (asymbol *sym : state.symbols)
      if (sym != nullptr) ok = ok && t->copy_private_symbol_data(ifile, sym, ofile, sym);
    if (!ok) at("private symbol data");
    ok = ok && zorv_set_symtab(ofile, state.symbols.data(), unsigned(state.symbols.size() - 1));
  }

  // Relocations, then contents. Group sections are rebuilt by the writer
  // from their members.
  for (asection *isec = ifile->sections; ok && at("relocations") && isec != nullptr;
       isec = isec->next) {
    asection *osec = isec->output_section;
    long bound = t->reloc_upper_bound(ifile, isec);
    if (bound < 0) {
      ok = false;
      break;
    }
    if (bound > 0 && (isec->flags & SEC_RELOC) != 0) {
      std::vector<arelent *> rels(size_t(bound) / sizeof(arelent *) + 1, nullptr);
      long n = t->canonicalize_reloc(ifile, isec, rels.data(), state.symbols.data());
      if (n < 0) {
        ok = false;
        break;
      }
      rels.resize(size_t(n) + 1);
      state.relocs.push_back(std::move(rels));
      t->set_reloc(ofile, osec, n == 0 ? nullptr : state.relocs.back().data(), unsigned(n));
    } else {
      t->set_reloc(ofile, osec, nullptr, 0);
    }
  }
  for (asection *isec = ifile->sections; ok && at("contents") && isec != nullptr;
       isec = isec->next) {
    if ((isec->flags & SEC_HAS_CONTENTS) == 0 || (isec->flags & SEC_GROUP) != 0 || isec->size == 0)
      continue;
    zorv_byte *buf = nullptr;
    if (!zorv_malloc_and_get_section(ifile, isec, &buf)) {
      section_step = std::string("reading ") + isec->name;
      ok = false;
      break;
    }
    ok = zorv_set_section_contents(ofile, isec->output_section, buf, 0, isec->size);
    std::free(buf);
    if (!ok) section_step = std::string("writing ") + isec->name;
  }
  ok = ok && at("private file data") && t->copy_private_file_data(ifile, ofile);
  if (ok) at("close");
  bool closed = zorv_close(ofile);
  if (failed_step != nullptr) *failed_step = section_step.empty() ? step : section_step;
  return ok && closed;
}

// An output being built by a test, section by section.
struct built_output {
  zorv *zfile = nullptr;
  std::vector<asymbol *> symbols; // NULL-ended once set

  asection *section(const char *name, flagword flags, zorv_size_type size, unsigned align = 0) {
    asection *sec = zorv_make_section_anyway_with_flags(zfile, name, flags);
    if (sec == nullptr) return nullptr;
    zorv_set_section_size(sec, size);
    sec->alignment_power = align;
    return sec;
  }
  asymbol *symbol(const char *name, asection *sec, zorv_vma value, flagword flags) {
    asymbol *sym = zfile->target->make_empty_symbol(zfile);
    if (sym == nullptr) return nullptr;
    sym->name = name;
    sym->section = sec;
    sym->value = value;
    sym->flags = flags;
    symbols.push_back(sym);
    return sym;
  }
  // Hands the symbols to the file (keeps the array alive here).
  bool set_symbols() {
    symbols.push_back(nullptr);
    return zorv_set_symtab(zfile, symbols.data(), unsigned(symbols.size() - 1));
  }
};

// A new output file of the named target; NULL on failure.
inline zorv *create_output(const std::string &path, const char *target, flagword flags = 0) {
  zorv *zfile = zorv_openw(path.c_str(), target);
  if (zfile == nullptr) return nullptr;
  if (!zorv_set_format(zfile, zorv_object) || !zorv_set_file_flags(zfile, flags) ||
      !zfile->target->set_arch_mach(zfile, zorv_arch_riscv, 0)) {
    zorv_close(zfile);
    return nullptr;
  }
  return zfile;
}

} // namespace elf_out_fixture
