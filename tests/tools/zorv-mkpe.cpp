// zorv-mkpe: writes, copies and prints RISC-V PE images through the library
// alone, for the end-to-end tests that check them with independent tools.
//
//   zorv-mkpe OUTPUT            an EFI application image: code, read-only
//                               data with a debug directory, data, bss, a
//                               base-relocation block and symbols
//   zorv-mkpe --copy IN OUT     reads IN and writes its sections, contents,
//                               symbols and private data to OUT
//   zorv-mkpe --print IN        prints IN's private data
//   zorv-mkpe --rsrc OUT SET... merges resource sets (raw .rsrc contents
//                               laid out for a section at 0x1000, one after
//                               another) and writes them as the .rsrc of
//                               an image
//
// The optional-header settings of a created file are zero; the image made
// here sets them in the format's private data, the way a caller of the
// library that wants a usable image would.
#include "objfile/core/libzorv.h"
#include "objfile/core/opncls.h"
#include "objfile/core/section.h"
#include "objfile/core/syms.h"
#include "objfile/core/targets.h"
#include "objfile/core/zorv.h"
#include "objfile/formats/pe.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *pei = "pei-riscv64-little";

void le32(std::string &s, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s.push_back(char(v >> (8 * i)));
}
void le16(std::string &s, uint32_t v) {
  s.push_back(char(v));
  s.push_back(char(v >> 8));
}

int fail(const char *what) {
  std::fprintf(stderr, "zorv-mkpe: %s: %s\n", what, zorv_error_message(zorv_get_error()));
  return 1;
}

constexpr uint64_t ib = 0x140000000;

// A new RISC-V image at `path` with the layout settings of a usable image:
// ImageBase, 4 KiB sections, 512-byte file alignment.
zorv *open_image(const char *path) {
  zorv *f = zorv_openw(path, pei);
  if (f == nullptr || !zorv_set_format(f, zorv_object) ||
      !f->target->set_arch_mach(f, zorv_arch_riscv, pe_mach_riscv64))
    return nullptr;
  pe_opthdr &opt = pe_data(f)->pe_opthdr;
  opt.image_base = ib;
  opt.section_alignment = 0x1000;
  opt.file_alignment = 0x200;
  return f;
}

int make(const char *path) {
  zorv *f = open_image(path);
  if (f == nullptr) return fail("open");
  pe_opthdr &opt = pe_data(f)->pe_opthdr;
  opt.subsystem = 10;
  opt.major_subsystem_version = 1;
  opt.stack_reserve = 0x100000;
  opt.stack_commit = 0x1000;
  opt.data_directory[6] = {0x2000, 28};

  // li a0, 42; ret; nop
  std::string text;
  le32(text, 0x02a00513);
  le32(text, 0x00008067);
  le32(text, 0x00000013);
  // A debug directory entry and its CodeView record.
  std::string rdata;
  le32(rdata, 0);
  le32(rdata, 0);
  le16(rdata, 0);
  le16(rdata, 0);
  le32(rdata, 2);
  le32(rdata, 24 + 8);
  le32(rdata, 0x2000 + 28);
  le32(rdata, 0); // PointerToRawData, filled below
  rdata += "RSDS";
  le32(rdata, 0x04030201);
  le16(rdata, 0x0605);
  le16(rdata, 0x0807);
  rdata += std::string("\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 8);
  le32(rdata, 7);
  rdata += std::string("a.pdb\0\0", 8);
  std::string data = "hello, PE\n";
  // One base-relocation block: DIR64 at .data + 0.
  std::string reloc;
  le32(reloc, 0x3000);
  le32(reloc, 12);
  le16(reloc, 0xa000);
  le16(reloc, 0);

  struct spec {
    const char *name;
    uint64_t addr;
    const std::string *bytes;
    zorv_size_type size;
    flagword flags;
  };
  const flagword load = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS;
  const spec specs[] = {
      {".text", ib + 0x1000, &text, text.size(), load | SEC_CODE | SEC_READONLY},
      {".rdata", ib + 0x2000, &rdata, rdata.size(), load | SEC_DATA | SEC_READONLY},
      {".data", ib + 0x3000, &data, data.size(), load | SEC_DATA},
      {".bss", ib + 0x4000, nullptr, 0x100, SEC_ALLOC},
      {".reloc", ib + 0x5000, &reloc, reloc.size(), load | SEC_DATA | SEC_READONLY},
  };
  std::vector<asection *> secs;
  for (const spec &s : specs) {
    asection *sec = zorv_make_section_anyway_with_flags(f, s.name, s.flags);
    if (sec == nullptr) return fail("section");
    sec->vma = sec->lma = s.addr;
    sec->size = s.size;
    sec->output_section = sec;
    secs.push_back(sec);
  }
  zorv_set_start_address(f, ib + 0x1000);

  auto symbol = [&](const char *name, asection *sec, zorv_vma value, flagword flags) {
    asymbol *s = f->target->make_empty_symbol(f);
    s->name = name;
    s->section = sec;
    s->value = value;
    s->flags = flags;
    return s;
  };
  auto **table = static_cast<asymbol **>(zorv_alloc(f, 5 * sizeof(asymbol *)));
  table[0] = symbol("efi_main", secs[0], 0, SYM_GLOBAL | SYM_FUNCTION);
  table[1] = symbol("greeting_message_text", secs[2], 0, SYM_GLOBAL);
  table[2] = symbol("local_label", secs[0], 8, SYM_LOCAL);
  table[3] = symbol("zeroed", secs[3], 0x10, SYM_GLOBAL);
  table[4] = nullptr;
  zorv_set_symtab(f, table, 4);

  // Contents; the CodeView pointer needs .rdata's file position, known
  // once the first contents are set.
  if (!zorv_set_section_contents(f, secs[0], text.data(), 0, text.size())) return fail("contents");
  std::string cv = rdata;
  uint64_t ptr = uint64_t(secs[1]->filepos) + 28;
  for (int i = 0; i < 4; ++i)
    cv[24 + size_t(i)] = char(ptr >> (8 * i));
  if (!zorv_set_section_contents(f, secs[1], cv.data(), 0, cv.size()) ||
      !zorv_set_section_contents(f, secs[2], data.data(), 0, data.size()) ||
      !zorv_set_section_contents(f, secs[4], reloc.data(), 0, reloc.size()))
    return fail("contents");
  if (!zorv_close(f)) return fail("close");
  return 0;
}

int copy(const char *in_path, const char *out_path) {
  zorv *in = zorv_openr(in_path, nullptr);
  if (in == nullptr || !zorv_check_format(in, zorv_object)) return fail(in_path);
  long bound = in->target->symtab_upper_bound(in);
  if (bound < 0) return fail("symbols");
  std::vector<asymbol *> isyms(size_t(bound) / sizeof(asymbol *) + 1);
  long count = in->target->canonicalize_symtab(in, isyms.data());
  if (count < 0) return fail("symbols");

  zorv *out = zorv_openw(out_path, in->target->name);
  if (out == nullptr || !zorv_set_format(out, zorv_object) ||
      !out->target->set_arch_mach(out, zorv_get_arch(in), zorv_get_mach(in)))
    return fail(out_path);
  // The settings a copy keeps come with the private data; the layout
  // settings are the caller's to give.
  pe_data(out)->pe_opthdr = pe_data(in)->pe_opthdr;
  std::vector<std::pair<asection *, asection *>> pairs;
  for (asection *s = in->sections; s != nullptr; s = s->next) {
    asection *o = zorv_make_section_anyway_with_flags(out, s->name, s->flags & ~SEC_RELOC);
    if (o == nullptr) return fail("section");
    o->vma = s->vma;
    o->lma = s->lma;
    o->size = s->size;
    o->alignment_power = s->alignment_power;
    o->output_section = o;
    s->output_section = o;
    s->output_offset = 0;
    if (!out->target->copy_private_section_data(in, s, out, o, nullptr)) return fail("copy");
    pairs.emplace_back(s, o);
  }
  zorv_set_start_address(out, in->start_address);
  auto **table = static_cast<asymbol **>(zorv_alloc(out, size_t(count + 1) * sizeof(asymbol *)));
  int kept = 0;
  for (long i = 0; i < count; ++i) {
    asymbol *s = isyms[size_t(i)];
    if (s->flags & (SYM_DEBUGGING | SYM_FILE | SYM_SECTION)) continue;
    asymbol *o = out->target->make_empty_symbol(out);
    o->name = s->name;
    o->value = s->value;
    o->flags = s->flags;
    o->section = zorv_is_const_section(s->section) ? s->section : s->section->output_section;
    table[kept++] = o;
  }
  table[kept] = nullptr;
  zorv_set_symtab(out, table, unsigned(kept));
  for (auto &[s, o] : pairs) {
    if (!(s->flags & SEC_HAS_CONTENTS) || s->size == 0) continue;
    std::vector<zorv_byte> buf(s->size);
    if (!zorv_get_section_contents(in, s, buf.data(), 0, s->size) ||
        !zorv_set_section_contents(out, o, buf.data(), 0, s->size))
      return fail("contents");
  }
  // Last, as a copy does: the debug directory's file offsets are fixed in
  // the contents already written.
  if (!out->target->copy_private_file_data(in, out)) return fail("copy");
  if (!zorv_close(out)) return fail("close");
  zorv_close(in);
  return 0;
}

int print(const char *path) {
  zorv *in = zorv_openr(path, nullptr);
  if (in == nullptr || !zorv_check_format(in, zorv_object)) return fail(path);
  in->target->print_private_file_data(in, stdout);
  zorv_close(in);
  return 0;
}

std::string read_all(const char *path) {
  std::string s;
  if (FILE *f = std::fopen(path, "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
      s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

int merge(const char *path, int nsets, char **sets) {
  std::string all;
  std::vector<zorv_size_type> sizes;
  for (int i = 0; i < nsets; ++i) {
    std::string s = read_all(sets[i]);
    sizes.push_back(s.size());
    all += s;
  }
  zorv *f = open_image(path);
  if (f == nullptr) return fail("open");
  int status = 0;
  if (!pei_merge_resources(f, reinterpret_cast<zorv_byte *>(all.data()), all.size(), 0x1000,
                           sizes.data(), unsigned(sizes.size())))
    status = 3;
  asection *sec = zorv_make_section_anyway_with_flags(
      f, ".rsrc", SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA | SEC_READONLY);
  if (sec == nullptr) return fail("section");
  sec->vma = sec->lma = ib + 0x1000;
  sec->size = all.size();
  zorv_set_start_address(f, ib + 0x1000);
  if (!zorv_set_section_contents(f, sec, all.data(), 0, all.size()) || !zorv_close(f))
    return fail("write");
  return status;
}

} // namespace

int main(int argc, char **argv) {
  zorv_init();
  zorv_set_error_program_name("zorv-mkpe");
  if (argc == 2) return make(argv[1]);
  if (argc == 4 && std::strcmp(argv[1], "--copy") == 0) return copy(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--print") == 0) return print(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "--rsrc") == 0) return merge(argv[2], argc - 3, argv + 3);
  std::fprintf(stderr,
               "usage: zorv-mkpe OUTPUT | --copy IN OUT | --print IN | --rsrc OUT SET...\n");
  return 2;
}
