// Feeds arbitrary .eh_frame contents, with relocations against them, to the
// call-frame editor through a whole link: the bytes become the .eh_frame of
// a RISC-V object, which is scanned, edited, relocated and written by the
// final link together with the .eh_frame_hdr search table, for a static
// executable or a shared library. Nothing may crash, leak or read out of
// bounds.
//
// Input layout: a flag byte (bit 0: shared library), a relocation count
// (at most 16), four bytes per relocation (offset in the section, 16 bits
// little-endian; a type selector; a symbol selector), then the contents.
#include "fuzz/fuzz_link_support.h"
#include "objfile/core/linker.h"
#include "objfile/core/zorv.h"
#include "objfile/elf/elf-segments.h"
#include "objfile/elflink/elf-eh-frame.h"
#include "objfile/elflink/elflink-add.h"
#include "objfile/elflink/elflink-relocs.h"
#include "objfile/elflink/elflink.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fuzz_link::callbacks;
using fuzz_link::quiet;

// Stores the low 16 bits of v in little-endian order over bytes that must already exist: the
// vector is never grown, so callers size it first.
void put16(std::vector<uint8_t> &b, size_t at, uint64_t v) {
  for (int i = 0; i < 2; ++i)
    b[at + i] = uint8_t(v >> (8 * i));
}
void put32(std::vector<uint8_t> &b, size_t at, uint64_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + i] = uint8_t(v >> (8 * i));
}
void put64(std::vector<uint8_t> &b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    b[at + i] = uint8_t(v >> (8 * i));
}

// The relocation types call-frame data carries on RISC-V.
constexpr uint32_t reloc_types[] = {57 /* 32_PCREL */, 2 /* 64 */,     1 /* 32 */,
                                    35 /* ADD32 */,    39 /* SUB32 */, 0 /* NONE */};

// What varies between section headers here, plus the contents. File offset and size are worked out
// in make_object from where data lands, and the address stays zero.
struct section_spec {
  const char *name;
  uint32_t type;
  uint64_t flags;
  std::vector<uint8_t> data;
  uint32_t link, info;
  uint64_t align, entsize;
};

// A relocatable RISC-V object: .text with f, the given .eh_frame and its
// relocations.
std::vector<uint8_t> make_object(const uint8_t *relocs, size_t nrelocs, const uint8_t *frame,
                                 size_t frame_size) {
  std::vector<uint8_t> text(16);
  for (size_t i = 0; i < 16; i += 4)
    put32(text, i, 0x00000013); // nop
  std::vector<uint8_t> rela(24 * nrelocs);
  for (size_t i = 0; i < nrelocs; ++i) {
    const uint8_t *r = relocs + 4 * i;
    // The offset is not held to the size of .eh_frame, so with 16 free bits it can name a place
    // past the end of the contents.
    uint64_t offset = uint64_t(r[0]) | uint64_t(r[1]) << 8;
    uint32_t type = reloc_types[r[2] % (sizeof reloc_types / sizeof reloc_types[0])];
    // One byte picks both symbol and addend: r[3] = 7 gives symbol 1 + 7 % 3 = 2, which is f, and
    // addend 7 >> 2 = 1. Addends therefore stay within 0 to 63.
    uint32_t sym = 1 + r[3] % 3; // the .text section symbol, f, or the undefined u
    put64(rela, 24 * i, offset);
    put64(rela, 24 * i + 8, uint64_t(sym) << 32 | type);
    put64(rela, 24 * i + 16, r[3] >> 2);
  }
  // Four 24-byte entries. The first stays all zero, as ELF reserves symbol index 0; each later one
  // starts at 24 times its index.
  std::vector<uint8_t> symtab(24 * 4);
  symtab[24 + 4] = 3; // .text section symbol: local, STT_SECTION
  put16(symtab, 24 + 6, 1);
  put32(symtab, 48, 1); // "f": global function in .text
  symtab[48 + 4] = 0x12;
  put16(symtab, 48 + 6, 1);
  // f sits at 8, halfway into the 16 bytes of .text, so a relocation against it resolves
  // differently from one against the section symbol.
  put64(symtab, 48 + 16, 8);
  put32(symtab, 72, 3); // "u": global undefined
  symtab[72 + 4] = 0x10;
  std::vector<uint8_t> strtab = {0, 'f', 0, 'u', 0};
  // The order fixes the section indices that link and info rely on: .rela.eh_frame names 4
  // (.symtab) and applies to 2 (.eh_frame), while .symtab names 5 (.strtab) and gives 2 as its
  // first global symbol. Moving a row means renumbering these, and .shstrtab has to stay last.
  std::vector<section_spec> sections = {
      {"", 0, 0, {}, 0, 0, 0, 0},
      {".text", 1, 6, text, 0, 0, 4, 0},
      {".eh_frame", 1, 2, std::vector<uint8_t>(frame, frame + frame_size), 0, 0, 8, 0},
      {".rela.eh_frame", 4, 0x40, rela, 4, 2, 8, 24},
      {".symtab", 2, 0, symtab, 5, 2, 8, 24},
      {".strtab", 3, 0, strtab, 0, 0, 1, 0},
      {".shstrtab", 3, 0, {}, 0, 0, 1, 0},
  };
  // A reference into the table, so the names gathered below become the contents of .shstrtab
  // itself. This must be finished before the contents are laid out and their sizes recorded.
  std::vector<uint8_t> &shstr = sections.back().data;
  std::vector<uint32_t> names;
  for (const section_spec &s : sections) {
    names.push_back(uint32_t(shstr.size()));
    shstr.insert(shstr.end(), s.name, s.name + strlen(s.name) + 1);
  }
  // Room for the ELF header, which is filled in last because it needs the offset of the section
  // headers.
  std::vector<uint8_t> out(64);
  std::vector<uint64_t> offsets;
  for (const section_spec &s : sections) {
    while (out.size() % 8 != 0)
      out.push_back(0);
    offsets.push_back(out.size());
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  while (out.size() % 8 != 0)
    out.push_back(0);
  uint64_t shoff = out.size();
  out.resize(shoff + 64 * sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    const section_spec &s = sections[i];
    size_t h = shoff + 64 * i;
    put32(out, h, names[i]);
    put32(out, h + 4, s.type);
    put64(out, h + 8, s.flags);
    put64(out, h + 24, i == 0 ? 0 : offsets[i]);
    put64(out, h + 32, s.data.size());
    put32(out, h + 40, s.link);
    put32(out, h + 44, s.info);
    put64(out, h + 48, s.align);
    put64(out, h + 56, s.entsize);
  }
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  memcpy(out.data(), ident, sizeof ident);
  put16(out, 16, 1);   // ET_REL
  put16(out, 18, 243); // EM_RISCV
  put32(out, 20, 1);
  put64(out, 40, shoff);
  put16(out, 52, 64);
  put16(out, 58, 64);
  put16(out, 60, uint16_t(sections.size()));
  // The name table is the last section, so its index is the count less one: 6 of 7.
  put16(out, 62, uint16_t(sections.size() - 1));
  return out;
}

// Builds a read descriptor over a copy of the bytes, so the vector need not outlive it. Returns
// null when no descriptor can be made.
zorv *open_in_memory(const std::vector<uint8_t> &bytes) {
  zorv *zfile = _zorv_new_descriptor();
  if (zfile == nullptr) return nullptr;
  zfile->target = &riscv_elf64_vec;
  zfile->direction = read_direction;
  zorv_set_filename(zfile, "fuzz.o");
  auto *bim = static_cast<zorv_in_memory *>(calloc(1, sizeof(zorv_in_memory)));
  bim->buffer = static_cast<zorv_byte *>(calloc(bytes.size(), 1));
  memcpy(bim->buffer, bytes.data(), bytes.size());
  bim->size = bytes.size();
  zfile->stream = bim;
  zfile->iovec = &_zorv_memory_iovec;
  zfile->flags |= FILE_IN_MEMORY;
  return zfile;
}

std::string output_path() {
  char name[] = "/tmp/fuzz-eh-frame-XXXXXX";
  // mkstemp creates the file and puts the real name in place of the X's. Only the name is needed,
  // since the link opens the output by path.
  int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  return name;
}

// Places every wanted input section in the output section of its name: first
// chained for the discard pass, then as link orders for the final link.
bool chain_sections(zorv *input, zorv *output) {
  for (asection *isec = input->sections; isec != nullptr; isec = isec->next) {
    bool wanted = (isec->flags & (SEC_EXCLUDE | SEC_GROUP)) == 0 &&
                  isec->output_section == nullptr && (isec->flags & SEC_ALLOC) != 0;
    if (!wanted) {
      // Unwanted sections go to the absolute section, so that none is left with a null
      // output_section.
      if (isec->output_section == nullptr) isec->output_section = zorv_abs_section_ptr;
      continue;
    }
    flagword flags = isec->flags &
                     (SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE | SEC_DATA | SEC_HAS_CONTENTS);
    asection *o = zorv_get_section_by_name(output, isec->name);
    if (o == nullptr) {
      o = zorv_make_section_with_flags(output, isec->name, flags);
      if (o == nullptr) return false;
      o->use_rela = 1;
      o->alignment_power = 3;
    }
    isec->output_section = o;
    // Pushes onto the front: map_head.s is the list head in an output section and the next pointer
    // in an input one. Inputs of the same name therefore end up in reverse order.
    isec->map_head.s = o->map_head.s;
    o->map_head.s = isec;
  }
  return true;
}

bool place_sections(zorv *output) {
  zorv_vma cursor = 0x10000;
  for (asection *o = output->sections; o != nullptr; o = o->next) {
    // The chain must be picked up before map_head is reset, as the same field then serves for the
    // link orders.
    asection *first = o->map_head.s;
    o->map_head.link_order = nullptr;
    o->map_tail.link_order = nullptr;
    o->size = 0;
    for (asection *isec = first, *next; isec != nullptr; isec = next) {
      next = isec->map_head.s;
      isec->map_head.s = nullptr;
      // Excluded sections were never chained, so this catches those flagged since then, during the
      // discard pass.
      if ((isec->flags & SEC_EXCLUDE) != 0) continue;
      zorv_vma offset = (o->size + 7) & ~zorv_vma(7);
      isec->output_offset = offset;
      zorv_link_order *lo = zorv_new_link_order(output, o);
      if (lo == nullptr) return false;
      lo->type = zorv_link_order_indirect;
      lo->offset = offset;
      // Sizes are read after the discard pass, so an edited section takes up its new size and not
      // the one it had in the input.
      lo->size = isec->size;
      lo->u.indirect.section = isec;
      o->size = offset + isec->size;
    }
    // Rounds up to a page and then skips one more, so output sections never share a page. The
    // first lands at 0x11000; if it is 0x24 bytes long, the next lands at 0x13000.
    cursor = ((cursor + 0xfff) & ~zorv_vma(0xfff)) + 0x1000;
    o->vma = o->lma = cursor;
    cursor += o->size;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Runs once per process; every later input reuses the same output path.
  static std::string path = [] {
    zorv_init();
    zorv_set_error_handler(quiet);
    std::string p = output_path();
    atexit([] { unlink(path.c_str()); });
    return p;
  }();
  if (size < 2) return 0;
  bool shared = (data[0] & 1) != 0;
  size_t nrelocs = data[1] % 17;
  // Ensures that the relocation records are all present before they are read. A count byte of 20
  // means 20 % 17 = 3 relocations and at least 14 bytes; exactly 14 leaves an empty .eh_frame.
  if (size < 2 + 4 * nrelocs) return 0;
  std::vector<uint8_t> object =
      make_object(data + 2, nrelocs, data + 2 + 4 * nrelocs, size - 2 - 4 * nrelocs);

  zorv *input = open_in_memory(object);
  if (input == nullptr) return 0;
  if (!zorv_check_format(input, zorv_object)) {
    zorv_close(input);
    return 0;
  }
  zorv *output = zorv_openw(path.c_str(), "elf64-littleriscv");
  if (output == nullptr || !zorv_set_format(output, zorv_object)) {
    if (output != nullptr) zorv_close_all_done(output);
    zorv_close(input);
    return 0;
  }
  output->target->set_arch_mach(output, zorv_arch_riscv, 164);

  zorv_link_info info{};
  info.callbacks = &callbacks;
  info.output_zorv = output;
  info.output_type = shared ? zorv_link_output_shared : zorv_link_output_executable;
  info.resolve_section_groups = 1;
  info.max_cache_size = -1;
  info.eh_frame_hdr_type = 1;
  info.input_zorvs = input;
  // With a single input, the tail is that input's own next slot.
  info.input_zorvs_tail = &input->link.next;
  info.hash = output->target->link_hash_table_create(output);
  // The conditional takes in both flags on its right: an executable gets FILE_EXEC and
  // FILE_D_PAGED, a shared library only FILE_DYNAMIC.
  output->flags |= shared ? FILE_DYNAMIC : FILE_EXEC | FILE_D_PAGED;

  zorv_already_linked_table_init();
  // From here a failure only clears ok, which skips the remaining steps but still reaches the
  // cleanup at the end.
  bool ok = info.hash != nullptr && zorv_elf_link_add_symbols(input, &info);
  asection *hdr = nullptr;
  if (ok) {
    // The table's section is added to the input before chaining, so that it gets an output section
    // like the others.
    hdr =
        zorv_make_section_anyway_with_flags(input, ".eh_frame_hdr",
                                            SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_HAS_CONTENTS |
                                                SEC_IN_MEMORY | SEC_LINKER_CREATED);
    ok = hdr != nullptr;
    if (ok) {
      hdr->alignment_power = 2;
      elf_hash_table(&info)->eh_info.header_section = hdr;
    }
  }
  ok = ok && chain_sections(input, output);
  ok = ok && _zorv_elf_keep_or_drop_eh_frame_hdr(&info);
  // Needs the output sections assigned by chaining, and must come before placement because it can
  // change sizes. Only a negative result is an error.
  ok = ok && zorv_elf_discard_info(output, &info) >= 0;
  if (ok) {
    // Offsets into the edited section, as relocation output asks for them.
    if (asection *eh = zorv_get_section_by_name(input, ".eh_frame"); eh != nullptr) {
      // Takes the larger of the sizes before and after editing, so offsets are tried throughout
      // both forms. The results are ignored, and the 4096 cap bounds the work per input.
      zorv_size_type end = eh->rawsize > eh->size ? eh->rawsize : eh->size;
      for (zorv_vma off = 0; off < end && off < 4096; ++off) {
        _zorv_elf_eh_frame_section_offset(output, &info, eh, off);
        eh_frame_symbol_delta(off, eh);
      }
    }
  }
  ok = ok && place_sections(output);
  ok = ok && _zorv_elf_build_segment_map(output, &info, nullptr);
  ok = ok && output->target->final_link(output, &info);
  if (ok)
    zorv_close(output);
  else
    zorv_close_all_done(output);
  // The input is closed after the output, whose link orders point at the input's sections.
  zorv_close(input);
  zorv_already_linked_table_free();
  return 0;
}
