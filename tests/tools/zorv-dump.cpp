// zorv-dump: prints what the object-file library makes of a file, for tests.
//
// Usage: zorv-dump [--target NAME] FILE...
//
// Each file is opened and recognised through the library (an archive is
// walked member by member) and printed in a stable, line-oriented form: the
// target, the sections with their flags, sizes and addresses, the section
// groups, the symbols with their versions, the relocations of every section
// with the names of their howto records, the dynamic symbols and relocations
// of executables and shared objects, and the synthetic PLT symbols. ELF files
// also show the ELF fields each record was read from, so that a test can set
// the output beside what an independent reader says about the same file.
//
// Names are printed in double quotes; a quote, a backslash, a blank and any
// byte outside printable ASCII are written as \xNN.
//
// Output lines (one record each; fields are key=value):
//   file "<name>"
//   format <object|archive|core>       target "<name>"       arch "<name>"
//   file-flags 0x..   start 0x..
//   section <n> "<name>" index=<elf index> type=.. shflags=.. link=.. info=..
//           entsize=.. size=.. vma=.. lma=.. align=<power> filepos=..
//           flags=<section flags> relocs=<count> linked-to=<elf index>
//   group "<name>" index=.. signature="<name>" flags=.. members=<i>,<j>,...
//   symbols <count>           (or "symbols error <text>")
//   symbol <n> "<name>" version="<text>" hidden=<0|1> section="<name>"
//          value=.. flags=.. class=<letter> size=.. info=.. other=.. shndx=..
//   relocations "<section>" index=.. count=..
//   reloc address=.. type=.. howto="<name>" symbol=<index> name="<name>" addend=..
//   dynamic-symbols <count>, dynamic-symbol ...  (same fields as symbol)
//   dynamic-relocations <count>, dynamic-reloc ... (symbol indexes are .dynsym's)
//   synthetic <count>, synthetic-symbol "<name>" section="<name>" value=..
// The exit status is 1 when a file cannot be opened or recognised.
#include "objfile/core/zorv.h"
#include "objfile/elf/elf.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string quoted(const char *text) {
  if (text == nullptr) return "(null)";
  std::string out = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; ++p) {
    if (*p <= ' ' || *p >= 0x7f || *p == '"' || *p == '\\') {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", *p);
      out += buf;
    } else {
      out += char(*p);
    }
  }
  return out + "\"";
}

const char *error_text() {
  return zorv_error_message(zorv_get_error());
}

bool is_elf(const zorv *zfile) {
  return zfile->target->flavour == zorv_target_elf_flavour && zfile->tdata != nullptr &&
         zfile->target->backend_data != nullptr;
}

long elf_index_of(const asection *sec) {
  const elf_section_data *d = elf_section_data_of(sec);
  return d != nullptr ? long(d->this_idx) : -1;
}

void print_sections(zorv *zfile) {
  bool elf = is_elf(zfile);
  unsigned n = 0;
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next, ++n) {
    printf("section %u %s", n, quoted(sec->name).c_str());
    if (elf) {
      const elf_section_data *d = elf_section_data_of(sec);
      const Elf_Internal_Shdr &h = d->this_hdr;
      printf(" index=%ld type=0x%" PRIx32 " shflags=0x%" PRIx64 " link=%" PRIu32 " info=%" PRIu32
             " entsize=%" PRIu64,
             elf_index_of(sec), h.sh_type, h.sh_flags, h.sh_link, h.sh_info, h.sh_entsize);
    }
    printf(" size=0x%" PRIx64 " vma=0x%" PRIx64 " lma=0x%" PRIx64 " align=%" PRIu32
           " filepos=0x%" PRIx64 " flags=0x%" PRIx32 " relocs=%" PRIu32,
           sec->size, sec->vma, sec->lma, sec->alignment_power, uint64_t(sec->filepos), sec->flags,
           (sec->flags & SEC_RELOC) != 0 ? sec->reloc_count : 0);
    if (elf && elf_section_data_of(sec)->linked_to != nullptr)
      printf(" linked-to=%ld", elf_index_of(elf_section_data_of(sec)->linked_to));
    printf("\n");
  }
}

void print_groups(zorv *zfile) {
  if (!is_elf(zfile)) return;
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    if ((sec->flags & SEC_GROUP) == 0) continue;
    const elf_section_data *gd = elf_section_data_of(sec);
    std::vector<long> members;
    const char *signature = nullptr;
    asection *first = gd->next_in_group;
    // The members form a ring; a broken ring ends the walk.
    for (asection *m = first; m != nullptr && members.size() <= zfile->section_count;) {
      members.push_back(elf_index_of(m));
      if (signature == nullptr) signature = zfile->target->group_name(zfile, m);
      m = elf_section_data_of(m)->next_in_group;
      if (m == first) break;
    }
    std::sort(members.begin(), members.end());
    printf(
        "group %s index=%ld signature=%s flags=0x%" PRIx32 " members=", quoted(sec->name).c_str(),
        elf_index_of(sec), quoted(signature != nullptr ? signature : "").c_str(), sec->flags);
    for (size_t i = 0; i < members.size(); ++i)
      printf("%s%ld", i != 0 ? "," : "", members[i]);
    printf("\n");
  }
}

void print_symbol(zorv *zfile, const char *kind, long n, asymbol *sym) {
  bool hidden = false;
  const char *version = nullptr;
  if (is_elf(zfile)) version = zfile->target->get_symbol_version_string(zfile, sym, false, &hidden);
  zorv_clear_error();
  printf("%s %ld %s version=%s hidden=%d section=%s value=0x%" PRIx64 " flags=0x%" PRIx32
         " class=%c",
         kind, n, quoted(sym->name).c_str(), quoted(version != nullptr ? version : "").c_str(),
         hidden ? 1 : 0, quoted(sym->section != nullptr ? sym->section->name : "").c_str(),
         sym->value, sym->flags, zorv_symbol_class_letter(sym));
  if (is_elf(zfile)) {
    const Elf_Internal_Sym &e = reinterpret_cast<elf_symbol *>(sym)->internal_elf_sym;
    printf(" size=0x%" PRIx64 " info=0x%02x other=0x%02x shndx=0x%" PRIx32, e.st_size, e.st_info,
           e.st_other, e.st_shndx);
  }
  printf("\n");
}

// Reads a symbol table through the target; NULL-terminated, or empty on failure.
std::vector<asymbol *> read_symbols(zorv *zfile, bool dynamic, const char *label) {
  std::vector<asymbol *> symbols;
  long bound = dynamic ? zfile->target->dynamic_symtab_upper_bound(zfile)
                       : zfile->target->symtab_upper_bound(zfile);
  if (bound < 0) {
    printf("%s error %s\n", label, error_text());
    return symbols;
  }
  symbols.resize(size_t(bound) / sizeof(asymbol *) + 1, nullptr);
  long count = dynamic ? zfile->target->canonicalize_dynamic_symtab(zfile, symbols.data())
                       : zfile->target->canonicalize_symtab(zfile, symbols.data());
  if (count < 0) {
    printf("%s error %s\n", label, error_text());
    symbols.clear();
    return symbols;
  }
  symbols.resize(size_t(count) + 1);
  symbols[size_t(count)] = nullptr;
  printf("%s %ld\n", label, count);
  return symbols;
}

// The ELF number of a relocation's symbol: its place in `symbols` plus one
// (the tables leave out the null symbol), 0 for the absolute section's
// symbol, -1 for anything else.
long symbol_number(const arelent *r, const std::vector<asymbol *> &symbols) {
  if (r->sym_ptr_ptr == nullptr) return -1;
  if (!symbols.empty() && r->sym_ptr_ptr >= symbols.data() &&
      r->sym_ptr_ptr < symbols.data() + symbols.size() - 1)
    return long(r->sym_ptr_ptr - symbols.data()) + 1;
  if (*r->sym_ptr_ptr == zorv_abs_section_ptr->symbol) return 0;
  return -1;
}

void print_reloc(const char *kind, const arelent *r, const std::vector<asymbol *> &symbols) {
  const asymbol *sym = r->sym_ptr_ptr != nullptr ? *r->sym_ptr_ptr : nullptr;
  printf("%s address=0x%" PRIx64 " type=%ld howto=%s symbol=%ld name=%s addend=0x%" PRIx64 "\n",
         kind, r->address, r->howto != nullptr ? long(r->howto->type) : -1L,
         quoted(r->howto != nullptr ? r->howto->name : "").c_str(), symbol_number(r, symbols),
         quoted(sym != nullptr ? sym->name : "").c_str(), r->addend);
}

void print_relocations(zorv *zfile, std::vector<asymbol *> &symbols) {
  for (asection *sec = zfile->sections; sec != nullptr; sec = sec->next) {
    if ((sec->flags & SEC_RELOC) == 0) continue;
    long bound = zorv_get_reloc_upper_bound(zfile, sec);
    if (bound < 0) {
      printf("relocations %s index=%ld error %s\n", quoted(sec->name).c_str(), elf_index_of(sec),
             error_text());
      continue;
    }
    std::vector<arelent *> relocs(size_t(bound) / sizeof(arelent *) + 1, nullptr);
    long count = zorv_canonicalize_reloc(zfile, sec, relocs.data(),
                                         symbols.empty() ? nullptr : symbols.data());
    if (count < 0) {
      printf("relocations %s index=%ld error %s\n", quoted(sec->name).c_str(), elf_index_of(sec),
             error_text());
      continue;
    }
    printf("relocations %s index=%ld count=%ld\n", quoted(sec->name).c_str(), elf_index_of(sec),
           count);
    for (long i = 0; i < count; ++i)
      print_reloc("reloc", relocs[size_t(i)], symbols);
  }
}

void print_dynamic(zorv *zfile) {
  std::vector<asymbol *> dynsyms = read_symbols(zfile, true, "dynamic-symbols");
  for (size_t i = 0; i + 1 < dynsyms.size(); ++i)
    print_symbol(zfile, "dynamic-symbol", long(i) + 1, dynsyms[i]);

  long bound = zfile->target->dynamic_reloc_upper_bound(zfile);
  if (bound < 0) {
    printf("dynamic-relocations error %s\n", error_text());
  } else {
    std::vector<arelent *> relocs(size_t(bound) / sizeof(arelent *) + 1, nullptr);
    long count = zfile->target->canonicalize_dynamic_reloc(
        zfile, relocs.data(), dynsyms.empty() ? nullptr : dynsyms.data());
    if (count < 0) {
      printf("dynamic-relocations error %s\n", error_text());
    } else {
      printf("dynamic-relocations %ld\n", count);
      for (long i = 0; i < count; ++i)
        print_reloc("dynamic-reloc", relocs[size_t(i)], dynsyms);
    }
  }

  asymbol *synthetic = nullptr;
  long count = zfile->target->get_synthetic_symtab(
      zfile, 0, nullptr, dynsyms.empty() ? 0 : long(dynsyms.size() - 1),
      dynsyms.empty() ? nullptr : dynsyms.data(), &synthetic);
  if (count < 0) {
    printf("synthetic error %s\n", error_text());
  } else {
    printf("synthetic %ld\n", count);
    for (long i = 0; i < count; ++i)
      printf("synthetic-symbol %s section=%s value=0x%" PRIx64 "\n",
             quoted(synthetic[i].name).c_str(), quoted(synthetic[i].section->name).c_str(),
             synthetic[i].value);
  }
  free(synthetic);
}

void print_object(zorv *zfile) {
  printf("target %s\n", quoted(zfile->target->name).c_str());
  printf("arch %s\n", quoted(zorv_printable_arch_name(zfile)).c_str());
  printf("file-flags 0x%" PRIx32 "\n", zfile->flags);
  printf("start 0x%" PRIx64 "\n", zfile->start_address);
  printf("sections %u\n", zfile->section_count);
  print_sections(zfile);
  print_groups(zfile);

  std::vector<asymbol *> symbols;
  if ((zfile->flags & FILE_HAS_SYMS) != 0 || !is_elf(zfile)) {
    symbols = read_symbols(zfile, false, "symbols");
    for (size_t i = 0; i + 1 < symbols.size(); ++i)
      print_symbol(zfile, "symbol", long(i) + 1, symbols[i]);
  } else {
    printf("symbols 0\n");
  }
  print_relocations(zfile, symbols);
  if (is_elf(zfile) && (zfile->flags & FILE_DYNAMIC) != 0) print_dynamic(zfile);
}

bool dump(zorv *zfile) {
  const char **matching = nullptr;
  if (zorv_check_format_matches(zfile, zorv_object, &matching)) {
    printf("format object\n");
    print_object(zfile);
    return true;
  }
  free(matching);
  if (zorv_check_format(zfile, zorv_archive)) {
    printf("format archive\n");
    printf("target %s\n", quoted(zfile->target->name).c_str());
    bool ok = true;
    for (zorv *member = zorv_open_next_member(zfile, nullptr); member != nullptr;) {
      printf("member %s\n", quoted(member->filename).c_str());
      ok &= dump(member);
      zorv *next = zorv_open_next_member(zfile, member);
      member = next;
    }
    return ok;
  }
  if (zorv_check_format(zfile, zorv_core)) {
    printf("format core\n");
    print_object(zfile);
    return true;
  }
  printf("format unknown error %s\n", error_text());
  return false;
}

} // namespace

int main(int argc, char **argv) {
  zorv_init();
  zorv_set_error_program_name("zorv-dump");
  const char *target = nullptr;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--target") == 0 && i + 1 < argc) {
      target = argv[++i];
      continue;
    }
    zorv *zfile = zorv_openr(argv[i], target);
    printf("file %s\n", quoted(argv[i]).c_str());
    if (zfile == nullptr) {
      printf("open error %s\n", error_text());
      status = 1;
      continue;
    }
    if (!dump(zfile)) status = 1;
    fflush(stdout);
    zorv_close(zfile);
  }
  return status;
}
