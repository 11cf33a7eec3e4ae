#!/usr/bin/env bash
# The object-file library reads ELF files as llvm-readelf-19 does: zorv-dump
# prints the target, sections, groups, symbols with versions and relocations
# the library makes of each fixture, and elf_dump_compare.py sets them beside
# llvm-readelf-19's account of the same file, field by field. Fixtures:
# riscv64 and riscv32 objects from clang, C++ COMDAT groups, SHF_LINK_ORDER,
# more than 65,280 sections, the riscv64 C library and dynamic loader (also
# read without their section headers), big-endian files from yaml2obj, and
# objects of machines only the generic ELF targets read, and a shared object
# with the System V hash table and version tables. Truncated and corrupted
# copies must be refused or read, never crash the reader.
set -euo pipefail
: "${QK_BUILD_DIR:?}" "${QK_SOURCE_DIR:?}"
dump="$QK_BUILD_DIR/zorv-dump"
compare="$QK_SOURCE_DIR/tests/e2e/elf_dump_compare.py"
yaml2obj=/usr/lib/llvm-19/bin/yaml2obj
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

readelf_json() {
  llvm-readelf-19 --elf-output-style=JSON --file-header --program-headers --sections --symbols \
    --dyn-syms --relocations --section-groups "$1"
}

# check FILE TARGET [--dynamic-only ORIGINAL]: the dump of FILE agrees with
# readelf about FILE (or, with --dynamic-only, about ORIGINAL's dynamic symbols).
check() {
  local file=$1 target=$2 mode=${3:-} original=${4:-$1} status=0 verdict
  "$dump" "$file" >"$tmp/dump.txt" 2>"$tmp/dump.err" || status=$?
  if [ "$status" -ne 0 ] || grep -q "Sanitizer\|runtime error" "$tmp/dump.err"; then
    echo "FAIL $(basename "$file"): zorv-dump exit $status"
    head -5 "$tmp/dump.txt" "$tmp/dump.err"
    failures=$((failures + 1))
    return
  fi
  readelf_json "$original" >"$tmp/readelf.json"
  if verdict=$(python3 "$compare" "$tmp/dump.txt" "$tmp/readelf.json" "$target" $mode); then
    echo "ok   $(basename "$file") ($target) $verdict"
  else
    echo "FAIL $(basename "$file") ($target)"
    echo "$verdict"
    failures=$((failures + 1))
  fi
}

# truncated FILE: every cut of FILE at these sizes is refused or read; the
# dump never dies of a signal.
truncated() {
  local file=$1 size cut status
  size=$(stat -c %s "$file")
  for cut in 0 1 16 52 63 64 100 $((size / 3)) $((size / 2)) $((size - 1)); do
    [ "$cut" -lt "$size" ] || continue
    head -c "$cut" "$file" >"$tmp/cut"
    status=0
    "$dump" "$tmp/cut" >"$tmp/cut.txt" 2>"$tmp/cut.err" || status=$?
    # A sanitizer build reports through standard error (and may exit 1).
    if [ "$status" -gt 1 ] || grep -q "Sanitizer\|runtime error" "$tmp/cut.err"; then
      echo "FAIL $(basename "$file") cut at $cut: exit $status"
      head -20 "$tmp/cut.err"
      failures=$((failures + 1))
      return
    fi
    # A refused copy is refused with one of the library's own errors.
    if [ "$status" -eq 1 ] && ! grep -Eq "^format unknown error (file truncated|file format not recognized|file in wrong format)$" "$tmp/cut.txt"; then
      echo "FAIL $(basename "$file") cut at $cut: refused without the library's error"
      cat "$tmp/cut.txt"
      failures=$((failures + 1))
      return
    fi
  done
  echo "ok   $(basename "$file") truncated copies refused or read"
}

# strip_section_headers IN OUT: a copy of a little-endian ELF64 file whose
# header says it has no section headers.
strip_section_headers() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
struct.pack_into('<Q', data, 0x28, 0)          # e_shoff
struct.pack_into('<HHH', data, 0x3a, 0, 0, 0)  # e_shentsize, e_shnum, e_shstrndx
open(sys.argv[2], 'wb').write(data)
PY
}

# corrupted FILE: copies with a few bytes overwritten (the same bytes every
# run) are refused or read; the dump never dies of a signal.
corrupted() {
  local file=$1 i status
  python3 - "$file" "$tmp/bad" <<'PY'
import random, sys
data = open(sys.argv[1], 'rb').read()
rng = random.Random(20261217)
for i in range(40):
    copy = bytearray(data)
    for _ in range(1 + i % 4):
        copy[rng.randrange(len(copy))] = rng.choice([0, 0xff, 0x7f, 0x80, rng.randrange(256)])
    open(f'{sys.argv[2]}{i}', 'wb').write(copy)
PY
  for i in $(seq 0 39); do
    status=0
    "$dump" "$tmp/bad$i" >"$tmp/bad.txt" 2>"$tmp/bad.err" || status=$?
    if [ "$status" -gt 1 ] || grep -q "Sanitizer\|runtime error" "$tmp/bad.err"; then
      echo "FAIL $(basename "$file") corrupted copy $i: exit $status"
      head -20 "$tmp/bad.err"
      failures=$((failures + 1))
      return
    fi
  done
  echo "ok   $(basename "$file") corrupted copies refused or read"
}

# --- riscv64 and riscv32 objects ---------------------------------------------
cat >"$tmp/rv.c" <<'C'
int counter = 3;
static int hidden_state;
int zeroed[16];
__thread int per_thread = 7;
extern int external_value;
const char message[] = "hello, world";
__attribute__((weak)) int weak_value = 1;
__attribute__((visibility("hidden"))) int hidden_value = 2;
static int helper(int x) { return x * counter + hidden_state; }
int entry(int x) { return helper(x) + external_value + zeroed[x & 15] + per_thread + message[x]; }
long wide(long a, long b) { return a / b + weak_value + hidden_value; }
C
clang-19 --target=riscv64-linux-gnu -O1 -g -c "$tmp/rv.c" -o "$tmp/rv64.o"
clang-19 --target=riscv32-unknown-elf -march=rv32imac -O1 -c "$tmp/rv.c" -o "$tmp/rv32.o"
cat >"$tmp/start32.s" <<'S'
  .globl _start
_start:
  la a0, data_word
  call helper32
  li a7, 93
  ecall
helper32:
  ret
  .data
data_word:
  .word _start + 4
  .half 7
  .byte 1
S
clang-19 --target=riscv32-unknown-elf -march=rv32imac -c "$tmp/start32.s" -o "$tmp/start32.o"
check "$tmp/rv64.o" elf64-littleriscv
check "$tmp/rv32.o" elf32-littleriscv
check "$tmp/start32.o" elf32-littleriscv

# An object from the riscv64 C library's own build.
check /usr/riscv64-linux-gnu/lib/crt1.o elf64-littleriscv

# --- C++ COMDAT groups ----------------------------------------------------------
cat >"$tmp/comdat.cpp" <<'CPP'
inline int twice(int x) { return 2 * x; }
template <typename T> T add(T a, T b) { return a + b; }
struct shape { virtual ~shape() {} virtual int sides() const { return 0; } };
int use(int v) { shape s; return twice(v) + add(v, 3) + int(add<long>(v, 4)) + s.sides(); }
CPP
clang++-19 --target=riscv64-linux-gnu -O0 -c "$tmp/comdat.cpp" -o "$tmp/comdat.o"
check "$tmp/comdat.o" elf64-littleriscv

# --- SHF_LINK_ORDER -------------------------------------------------------------
cat >"$tmp/linkorder.s" <<'S'
  .section .text.a,"ax",@progbits
  .globl fa
fa:
  ret
  .section .meta.a,"ao",@progbits,.text.a
  .quad fa
  .section .text.b,"ax",@progbits
fb:
  ret
  .section .meta.b,"ao",@progbits,.text.b
  .word 2
S
llvm-mc-19 -triple=riscv64 -filetype=obj "$tmp/linkorder.s" -o "$tmp/linkorder.o"
check "$tmp/linkorder.o" elf64-littleriscv

# --- more sections than a 16-bit index holds -----------------------------------
awk 'BEGIN {
  for (i = 0; i < 66000; i++) {
    printf ".section .s%d,\"a\",@progbits\n", i
    if (i % 1000 == 0 || i > 65270) printf ".globl g%d\ng%d:\n", i, i
    printf ".byte %d\n", i % 256
  }
  print ".section .refs,\"a\",@progbits"
  print ".quad g65999"
  print ".quad g1000"
}' >"$tmp/many.s"
llvm-mc-19 -triple=riscv64 -filetype=obj "$tmp/many.s" -o "$tmp/many.o"
check "$tmp/many.o" elf64-littleriscv

# --- the C library and the dynamic loader -------------------------------------
for lib in /usr/riscv64-linux-gnu/lib/libc.so.6 /usr/riscv64-linux-gnu/lib/ld-linux-riscv64-lp64d.so.1; do
  check "$lib" elf64-littleriscv
  # The same file without section headers: its dynamic symbols come from
  # the dynamic segment through the hash tables.
  strip_section_headers "$lib" "$tmp/noshdr-$(basename "$lib")"
  check "$tmp/noshdr-$(basename "$lib")" elf64-littleriscv --dynamic-only "$lib"
done

# A shared object with the System V hash table (the C library has only the
# GNU one) and version definitions and needs, with and without its section
# headers. yaml2obj cannot size DT_STRSZ itself: build once to learn it.
cat >"$tmp/hash.yaml" <<'YAML'
--- !ELF
FileHeader:
  Class:   ELFCLASS64
  Data:    ELFDATA2LSB
  Type:    ET_DYN
  Machine: EM_RISCV
Sections:
  - { Name: .hash, Type: SHT_HASH, Flags: [ SHF_ALLOC ], Link: .dynsym, Address: 0x200,
      Offset: 0x200, Bucket: [ 1, 0, 2 ], Chain: [ 0, 0, 3, 4, 0 ] }
  - { Name: .dynsym, Type: SHT_DYNSYM, Flags: [ SHF_ALLOC ], Link: .dynstr, Address: 0x300,
      Offset: 0x300 }
  - { Name: .dynstr, Type: SHT_STRTAB, Flags: [ SHF_ALLOC ], Address: 0x400, Offset: 0x400 }
  - { Name: .gnu.version, Type: SHT_GNU_versym, Flags: [ SHF_ALLOC ], Link: .dynsym,
      Address: 0x500, Offset: 0x500, Entries: [ 0, 2, 3, 1, 0x8002 ] }
  - Name:    .gnu.version_d
    Type:    SHT_GNU_verdef
    Flags:   [ SHF_ALLOC ]
    Link:    .dynstr
    Address: 0x520
    Offset:  0x520
    Entries:
      - { Version: 1, Flags: 1, VersionNdx: 1, Hash: 0, Names: [ libhash.so ] }
      - { Version: 1, Flags: 0, VersionNdx: 2, Hash: 0, Names: [ VERS_1 ] }
  - Name:    .gnu.version_r
    Type:    SHT_GNU_verneed
    Flags:   [ SHF_ALLOC ]
    Link:    .dynstr
    Address: 0x580
    Offset:  0x580
    Dependencies:
      - Version: 1
        File:    libneed.so
        Entries: [ { Name: NEED_1, Hash: 0, Flags: 0, Other: 3 } ]
  - { Name: .text, Type: SHT_PROGBITS, Flags: [ SHF_ALLOC, SHF_EXECINSTR ], Address: 0x600,
      Offset: 0x600, Content: "0000000000000000" }
  - Name:    .dynamic
    Type:    SHT_DYNAMIC
    Flags:   [ SHF_ALLOC, SHF_WRITE ]
    Link:    .dynstr
    Address: 0x700
    Offset:  0x700
    Entries:
      - { Tag: DT_HASH,       Value: 0x200 }
      - { Tag: DT_SYMTAB,     Value: 0x300 }
      - { Tag: DT_STRTAB,     Value: 0x400 }
      - { Tag: DT_STRSZ,      Value: STRSZ }
      - { Tag: DT_SYMENT,     Value: 24 }
      - { Tag: DT_VERSYM,     Value: 0x500 }
      - { Tag: DT_VERDEF,     Value: 0x520 }
      - { Tag: DT_VERDEFNUM,  Value: 2 }
      - { Tag: DT_VERNEED,    Value: 0x580 }
      - { Tag: DT_VERNEEDNUM, Value: 1 }
      - { Tag: DT_NULL,       Value: 0 }
ProgramHeaders:
  - { Type: PT_LOAD, Flags: [ PF_R, PF_W, PF_X ], VAddr: 0x200, FirstSec: .hash,
      LastSec: .dynamic }
  - { Type: PT_DYNAMIC, Flags: [ PF_R, PF_W ], VAddr: 0x700, FirstSec: .dynamic,
      LastSec: .dynamic }
DynamicSymbols:
  - { Name: alpha, Type: STT_FUNC, Section: .text, Binding: STB_GLOBAL, Value: 0x600, Size: 4 }
  - { Name: beta, Binding: STB_GLOBAL }
  - { Name: gamma, Type: STT_OBJECT, Section: .dynamic, Binding: STB_GLOBAL, Value: 0x700 }
  - { Name: delta, Type: STT_FUNC, Section: .text, Binding: STB_WEAK, Value: 0x604 }
YAML
sed 's/Value: STRSZ/Value: 1/' "$tmp/hash.yaml" >"$tmp/hash1.yaml"
"$yaml2obj" "$tmp/hash1.yaml" -o "$tmp/hash1.so"
strsz=$(llvm-readelf-19 --elf-output-style=JSON --sections "$tmp/hash1.so" | python3 -c '
import json, sys
for s in json.load(sys.stdin)[0]["Sections"]:
    if s["Section"]["Name"]["Name"] == ".dynstr":
        print(s["Section"]["Size"])')
sed "s/Value: STRSZ/Value: $strsz/" "$tmp/hash.yaml" >"$tmp/hash2.yaml"
"$yaml2obj" "$tmp/hash2.yaml" -o "$tmp/libhash.so"
check "$tmp/libhash.so" elf64-littleriscv
strip_section_headers "$tmp/libhash.so" "$tmp/noshdr-libhash.so"
check "$tmp/noshdr-libhash.so" elf64-littleriscv --dynamic-only "$tmp/libhash.so"

# --- big-endian files -------------------------------------------------------------
be_object() { # class machine name
  cat >"$tmp/$3.yaml" <<YAML
--- !ELF
FileHeader:
  Class:   $1
  Data:    ELFDATA2MSB
  Type:    ET_REL
  Machine: $2
Sections:
  - Name:         .text
    Type:         SHT_PROGBITS
    Flags:        [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 4
    Content:      "0000000000000000000000000000000000000000"
  - Name:         .data
    Type:         SHT_PROGBITS
    Flags:        [ SHF_ALLOC, SHF_WRITE ]
    AddressAlign: 8
    Content:      "00000000000000000000000000000000"
  - Name:         .bss
    Type:         SHT_NOBITS
    Flags:        [ SHF_ALLOC, SHF_WRITE ]
    AddressAlign: 16
    Size:         64
  - Name:         .rodata.str
    Type:         SHT_PROGBITS
    Flags:        [ SHF_ALLOC, SHF_MERGE, SHF_STRINGS ]
    EntSize:      1
    Content:      "616200"
  - Name:         .rela.text
    Type:         SHT_RELA
    Info:         .text
    Relocations:
      - Offset: 0x0
        Symbol: func
        Type:   $4
      - Offset: 0x8
        Symbol: object
        Type:   $5
        Addend: -8
      - Offset: 0xc
        Symbol: .data
        Type:   $5
        Addend: 0x40
  - Name:         .rela.data
    Type:         SHT_RELA
    Info:         .data
    Relocations:
      - Offset: 0x0
        Symbol: external
        Type:   $6
        Addend: 16
Symbols:
  - Name:    local_label
    Section: .text
    Value:   0x4
  - Name:    .data
    Type:    STT_SECTION
    Section: .data
  - Name:    func
    Type:    STT_FUNC
    Section: .text
    Binding: STB_GLOBAL
    Size:    0x10
  - Name:    object
    Type:    STT_OBJECT
    Section: .bss
    Binding: STB_WEAK
    Value:   0x20
    Size:    8
  - Name:    external
    Binding: STB_GLOBAL
  - Name:    common_thing
    Type:    STT_OBJECT
    Index:   SHN_COMMON
    Binding: STB_GLOBAL
    Value:   8
    Size:    32
YAML
  "$yaml2obj" "$tmp/$3.yaml" -o "$tmp/$3.o"
}
be_object ELFCLASS64 EM_RISCV be-rv64 R_RISCV_CALL_PLT R_RISCV_HI20 R_RISCV_64
be_object ELFCLASS32 EM_RISCV be-rv32 R_RISCV_CALL_PLT R_RISCV_LO12_I R_RISCV_32
be_object ELFCLASS64 EM_PPC64 be-ppc64 R_PPC64_REL24 R_PPC64_ADDR16_HA R_PPC64_ADDR64
be_object ELFCLASS32 EM_PPC be-ppc32 R_PPC_REL24 R_PPC_ADDR16_HA R_PPC_ADDR32
check "$tmp/be-rv64.o" elf64-bigriscv
check "$tmp/be-rv32.o" elf32-bigriscv
check "$tmp/be-ppc64.o" elf64-big
check "$tmp/be-ppc32.o" elf32-big

# --- machines without a back end: the generic targets -------------------------
clang-19 --target=x86_64-linux-gnu -O1 -c "$tmp/rv.c" -o "$tmp/x86_64.o"
clang-19 --target=i386-linux-gnu -O1 -c "$tmp/rv.c" -o "$tmp/i386.o"
check "$tmp/x86_64.o" elf64-little
check "$tmp/i386.o" elf32-little

# --- damaged copies ----------------------------------------------------------------
for f in "$tmp/rv64.o" "$tmp/rv32.o" "$tmp/comdat.o" "$tmp/be-rv64.o" "$tmp/i386.o" \
  /usr/riscv64-linux-gnu/lib/ld-linux-riscv64-lp64d.so.1; do
  truncated "$f"
done

for f in "$tmp/rv64.o" "$tmp/comdat.o" "$tmp/libhash.so" "$tmp/be-rv32.o" "$tmp/i386.o"; do
  corrupted "$f"
done

if [ "$failures" -ne 0 ]; then
  echo "elf_dump: $failures failures"
  exit 1
fi
echo "elf_dump: ok"
