// Shared pieces of the symbol and version tests: symbols as llvm-readobj
// reads them, symbols as the library converts them, a small shared object
// with versions and a System V hash table made by yaml2obj in any class and
// byte order, and files stripped of their section headers.
#pragma once

#include "elf_fixture.h"

#include <sstream>
#include <string>
#include <vector>

namespace symbols_fixture {

using namespace elf_fixture;

inline const char *const libc_path = "/usr/riscv64-linux-gnu/lib/libc.so.6";
inline const char *const loader_path = "/usr/riscv64-linux-gnu/lib/ld-linux-riscv64-lp64d.so.1";

inline bool have_file(const char *path) {
  return std::ifstream(path).good();
}

// One symbol as llvm-readobj prints it.
struct readobj_symbol {
  std::string name; // with "@version" or "@@version" for versioned dynamic symbols
  uint64_t value = 0;
  uint64_t size = 0;
  unsigned binding = 0;
  unsigned type = 0;
  unsigned other = 0;
  uint64_t section = 0; // the index, 0xfff1 absolute, 0xfff2 common
};

inline std::vector<readobj_symbol> readobj_symbols(const std::string &path, bool dynamic) {
  command_result r = run("llvm-readobj-19 " + std::string(dynamic ? "--dyn-syms " : "--symbols ") +
                         path + " 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  std::vector<readobj_symbol> result;
  std::istringstream in(r.output);
  std::string line;
  readobj_symbol cur;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    std::string l = line.substr(start);
    if (l == "Symbol {") {
      cur = readobj_symbol{};
    } else if (l.rfind("Name:", 0) == 0) {
      // "Name: text (offset)"; the text may end in blanks of its own.
      std::string rest = line.substr(line.find("Name:") + 6);
      cur.name = rest.substr(0, rest.rfind(" ("));
    } else if (l.rfind("Value:", 0) == 0) {
      cur.value = std::strtoull(l.c_str() + 6, nullptr, 0);
    } else if (l.rfind("Size:", 0) == 0) {
      cur.size = std::strtoull(l.c_str() + 5, nullptr, 0);
    } else if (l.rfind("Binding:", 0) == 0) {
      cur.binding = unsigned(trailing_number(l));
    } else if (l.rfind("Type:", 0) == 0) {
      cur.type = unsigned(trailing_number(l));
    } else if (l.rfind("Other: ", 0) == 0) {
      cur.other = unsigned(std::strtoul(l.c_str() + 7, nullptr, 0));
    } else if (l.rfind("Other [", 0) == 0) {
      cur.other = unsigned(std::strtoul(l.c_str() + l.find('(') + 1, nullptr, 0));
    } else if (l.rfind("Section:", 0) == 0) {
      cur.section = trailing_number(l);
      result.push_back(cur);
    }
  }
  return result;
}

// The library's conversion of a file's symbol table or dynamic symbol table,
// through the class record; the closing NULL is checked and dropped.
inline std::vector<asymbol *> converted_symbols(zorv *zfile, bool dynamic, long *count = nullptr) {
  elf_object_data *tdata = elf_tdata(zfile);
  const elf_class_info *s = get_elf_backend_data(zfile)->s;
  const Elf_Internal_Shdr &hdr = dynamic ? tdata->dynsymtab_hdr : tdata->symtab_hdr;
  uint64_t room = hdr.sh_size / s->sizeof_sym + tdata->dt_symtab_count + 1;
  std::vector<asymbol *> symbols(room, reinterpret_cast<asymbol *>(1));
  long n = s->slurp_symbol_table(zfile, symbols.data(), dynamic);
  if (count != nullptr) *count = n;
  if (n < 0) return {};
  EXPECT_EQ(symbols[size_t(n)], nullptr);
  symbols.resize(size_t(n));
  return symbols;
}

inline elf_symbol *as_elf(asymbol *sym) {
  return reinterpret_cast<elf_symbol *>(sym);
}

// "name", "name@version" or "name@@version", as an independent reader
// writes a dynamic symbol: the base version is not written, a version named
// like its symbol is.
inline std::string versioned_name(zorv *zfile, asymbol *sym) {
  bool hidden = false;
  const char *version = zorv_elf_symbol_version_string(zfile, sym, true, &hidden);
  std::string name = sym->name;
  if (version == nullptr || *version == '\0' || std::string(version) == "Base") return name;
  return name + (hidden ? "@" : "@@") + version;
}

// Puts zeros where the file header says where its section headers are, as
// a strip of the section headers would.
inline std::string without_section_headers(std::string bytes) {
  patchable p{std::move(bytes)};
  bool elf64 = p.bytes.at(EI_CLASS) == ELFCLASS64;
  bool big = p.bytes.at(EI_DATA) == ELFDATA2MSB;
  p.put(elf64 ? 0x28 : 0x20, 0, elf64 ? 8 : 4, big); // e_shoff
  p.put(elf64 ? 0x3c : 0x30, 0, 2, big);             // e_shnum
  p.put(elf64 ? 0x3e : 0x32, 0, 2, big);             // e_shstrndx
  return p.bytes;
}

// A small shared object: three dynamic symbols f1 (version V1), o2 (V2,
// hidden) and u3 (needed A1 of liba.so), two version definitions besides
// the base one (V2's second name is V1), needs from liba.so and libb.so, a
// System V hash table, and a dynamic segment naming all of them. Every
// section sits at the file offset equal to its address, 0x100 apart.
inline std::string small_dso_yaml(int bits, bool big_endian) {
  std::string yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS@BITS@
  Data:  ELFDATA2@ORDER@
  Type:  ET_DYN
  Machine: EM_RISCV
ProgramHeaders:
  - Type: PT_LOAD
    Flags: [ PF_R, PF_W ]
    FirstSec: .hash
    LastSec: .dynamic
    VAddr: 0x100
    Align: 0x100
  - Type: PT_DYNAMIC
    Flags: [ PF_R, PF_W ]
    FirstSec: .dynamic
    LastSec: .dynamic
    VAddr: 0x700
Sections:
  - Name: .hash
    Type: SHT_HASH
    Flags: [ SHF_ALLOC ]
    Address: 0x100
    AddressAlign: 0x100
    Link: .dynsym
    Bucket: [ 1, 0 ]
    Chain: [ 0, 2, 3, 0 ]
  - Name: .dynsym
    Type: SHT_DYNSYM
    Flags: [ SHF_ALLOC ]
    Address: 0x200
    AddressAlign: 0x100
    Link: .dynstr
  - Name: .dynstr
    Type: SHT_STRTAB
    Flags: [ SHF_ALLOC ]
    Address: 0x300
    AddressAlign: 0x100
  - Name: .gnu.version
    Type: SHT_GNU_versym
    Flags: [ SHF_ALLOC ]
    Address: 0x400
    AddressAlign: 0x100
    Link: .dynsym
    Entries: [ 0, 2, 0x8003, 4 ]
  - Name: .gnu.version_d
    Type: SHT_GNU_verdef
    Flags: [ SHF_ALLOC ]
    Address: 0x500
    AddressAlign: 0x100
    Link: .dynstr
    Entries:
      - Version: 1
        Flags: 1
        VersionNdx: 1
        Hash: 0x0a1b2c
        Names: [ libt.so ]
      - Version: 1
        Flags: 0
        VersionNdx: 2
        Hash: 0x0000b1
        Names: [ V1 ]
      - Version: 1
        Flags: 0
        VersionNdx: 3
        Hash: 0x0000b2
        Names: [ V2, V1 ]
  - Name: .gnu.version_r
    Type: SHT_GNU_verneed
    Flags: [ SHF_ALLOC ]
    Address: 0x600
    AddressAlign: 0x100
    Link: .dynstr
    Info: 2
    Dependencies:
      - Version: 1
        File: liba.so
        Entries:
          - Name: A1
            Hash: 0x0000a1
            Flags: 0
            Other: 4
      - Version: 1
        File: libb.so
        Entries:
          - Name: B1
            Hash: 0x0000c1
            Flags: 2
            Other: 5
  - Name: .dynamic
    Type: SHT_DYNAMIC
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Address: 0x700
    AddressAlign: 0x100
    Link: .dynstr
    Entries:
      - Tag: DT_HASH
        Value: 0x100
      - Tag: DT_SYMTAB
        Value: 0x200
      - Tag: DT_STRTAB
        Value: 0x300
      - Tag: DT_STRSZ
        Value: 0x100
      - Tag: DT_SYMENT
        Value: @SYMENT@
      - Tag: DT_VERSYM
        Value: 0x400
      - Tag: DT_VERDEF
        Value: 0x500
      - Tag: DT_VERNEED
        Value: 0x600
      - Tag: DT_NULL
        Value: 0
DynamicSymbols:
  - Name: f1
    Type: STT_FUNC
    Binding: STB_GLOBAL
    Value: 0x100
    Size: 8
    Section: .hash
  - Name: o2
    Type: STT_OBJECT
    Binding: STB_GLOBAL
    Value: 0x204
    Size: 4
    Section: .dynsym
  - Name: u3
    Binding: STB_GLOBAL
)";
  auto put = [&](const std::string &key, const std::string &value) {
    for (size_t at; (at = yaml.find(key)) != std::string::npos;)
      yaml.replace(at, key.size(), value);
  };
  put("@BITS@", std::to_string(bits));
  put("@ORDER@", big_endian ? "MSB" : "LSB");
  put("@SYMENT@", bits == 64 ? "24" : "16");
  return yaml;
}

// Replaces the one occurrence of `from` in `text`.
inline std::string replaced(std::string text, const std::string &from, const std::string &to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

} // namespace symbols_fixture
