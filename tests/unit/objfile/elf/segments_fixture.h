// An ELF output built in memory for the segment and file-position tests:
// sections with the addresses, flags and headers that the layout would give
// them, on a copy of a RISC-V target whose back-end record a test may change.
#pragma once

#include "elf_fixture.h"

#include "objfile/core/linker.h"
#include "objfile/core/section.h"
#include "objfile/core/targets.h"
#include "objfile/elf/elf-segments.h"

#include <string>
#include <vector>

namespace segments_fixture {

using namespace elf_fixture;

// Closes without writing: the tests look at the layout, not at a file.
struct discard_closer {
  void operator()(zorv *zfile) const { zorv_close_all_done(zfile); }
};
using output_handle = std::unique_ptr<zorv, discard_closer>;

inline constexpr flagword text_flags =
    SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_READONLY | SEC_CODE;
inline constexpr flagword rodata_flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_READONLY;
inline constexpr flagword data_flags = SEC_ALLOC | SEC_LOAD | SEC_HAS_CONTENTS | SEC_DATA;
inline constexpr flagword bss_flags = SEC_ALLOC;
inline constexpr flagword tdata_flags = data_flags | SEC_THREAD_LOCAL;
inline constexpr flagword tbss_flags = SEC_ALLOC | SEC_THREAD_LOCAL;

class output_file {
public:
  // A demand-paged executable of the given class with 4 KiB pages.
  explicit output_file(int bits = 64, flagword file_flags = FILE_EXEC | FILE_D_PAGED) {
    const char *name = bits == 64 ? "elf64-littleriscv" : "elf32-littleriscv";
    const zorv_target *base = zorv_find_target(name, nullptr);
    EXPECT_NE(base, nullptr);
    target_ = std::make_unique<test_target>(*base);
    target_->backend.max_page_size = 0x1000;
    target_->backend.common_page_size = 0x1000;
    // The tests count the segments the map makes, not what a back end adds.
    target_->backend.modify_segment_map = nullptr;
    target_->backend.additional_program_headers = nullptr;
    file_.reset(zorv_openw(dir_.path("out").c_str(), name));
    EXPECT_NE(file_, nullptr);
    file_->target = &target_->target;
    EXPECT_TRUE(zorv_set_format(file_.get(), zorv_object));
    EXPECT_TRUE(zorv_default_set_arch_mach(file_.get(), zorv_arch_riscv, 0));
    file_->flags |= file_flags;
  }

  zorv *get() const { return file_.get(); }
  elf_backend_data &backend() { return target_->backend; }
  elf_output_data *out() const { return elf_tdata(file_.get())->output_part; }
  elf_object_data *tdata() const { return elf_tdata(file_.get()); }
  const elf_class_info *cls() const { return target_->backend.s; }
  std::string path(const std::string &name) const { return dir_.path(name); }

  // A section as the layout would have described it: the ELF type from the
  // flags unless given, SHF_* from the flags, address and size.
  asection *add(const char *name, flagword flags, zorv_vma vma, zorv_size_type size,
                unsigned int align_power = 2, uint32_t sh_type = 0) {
    asection *s = zorv_make_section_anyway_with_flags(file_.get(), name, flags);
    EXPECT_NE(s, nullptr);
    s->vma = vma;
    s->lma = vma;
    s->size = size;
    s->alignment_power = align_power;
    Elf_Internal_Shdr &h = elf_section_data_of(s)->this_hdr;
    h.sh_type = sh_type != 0                                   ? sh_type
                : (flags & (SEC_LOAD | SEC_HAS_CONTENTS)) != 0 ? SHT_PROGBITS
                                                               : SHT_NOBITS;
    h.sh_flags = ((flags & SEC_ALLOC) != 0 ? SHF_ALLOC : 0) |
                 ((flags & SEC_READONLY) == 0 ? SHF_WRITE : 0) |
                 ((flags & SEC_CODE) != 0 ? SHF_EXECINSTR : 0) |
                 ((flags & SEC_THREAD_LOCAL) != 0 ? SHF_TLS : 0);
    h.sh_addr = (flags & SEC_ALLOC) != 0 ? vma : 0;
    h.sh_size = size;
    h.sh_addralign = uint64_t(1) << align_power;
    h.owner_section = s;
    return s;
  }

  // The section header array: entry 0, the sections in list order, then the
  // section-name table.
  void number_sections() {
    elf_object_data *t = tdata();
    unsigned int n = file_->section_count + 2;
    headers_.assign(n, nullptr);
    headers_[0] = &null_header_;
    unsigned int i = 1;
    for (asection *s = file_->sections; s != nullptr; s = s->next, ++i) {
      headers_[i] = &elf_section_data_of(s)->this_hdr;
      elf_section_data_of(s)->this_idx = i;
    }
    t->shstrtab_hdr.sh_type = SHT_STRTAB;
    t->shstrtab_hdr.sh_addralign = 1;
    headers_[i] = &t->shstrtab_hdr;
    t->section_headers = headers_.data();
    t->num_sections = n;
  }

  // The program headers the load placement made.
  std::vector<Elf_Internal_Phdr> phdrs() const {
    const elf_object_data *t = tdata();
    if (t->program_headers == nullptr) return {};
    return {t->program_headers, t->program_headers + t->elf_header.e_phnum};
  }

private:
  temp_dir dir_;
  std::unique_ptr<test_target> target_;
  output_handle file_;
  Elf_Internal_Shdr null_header_{};
  std::vector<Elf_Internal_Shdr *> headers_;
};

// The types of the map's entries, in order.
inline std::vector<uint64_t> map_types(const zorv *zfile) {
  std::vector<uint64_t> types;
  for (const elf_segment_map_entry *m = elf_tdata(zfile)->output_part->segment_map; m != nullptr;
       m = m->next)
    types.push_back(m->p_type);
  return types;
}

// The section names of each entry, "a b" per entry.
inline std::vector<std::string> map_sections(const zorv *zfile) {
  std::vector<std::string> result;
  for (const elf_segment_map_entry *m = elf_tdata(zfile)->output_part->segment_map; m != nullptr;
       m = m->next) {
    std::string names;
    for (unsigned int i = 0; i < m->count; ++i)
      names += (i == 0 ? "" : " ") + std::string(m->sections[i]->name);
    result.push_back(names);
  }
  return result;
}

// Callbacks that record what the library prints through the link.
struct recorded_printf {
  static std::vector<std::string> &lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void print(const char *format, ...) { lines().push_back(format); }
};

inline zorv_link_callbacks recording_callbacks() {
  zorv_link_callbacks cb{};
  cb.error_printf = recorded_printf::print;
  cb.info_printf = recorded_printf::print;
  return cb;
}

} // namespace segments_fixture
