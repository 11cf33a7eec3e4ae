#!/usr/bin/env bash
# RISC-V attributes and header flags through whole links: ISA strings merge
# to the greater version of every extension, the executable gets a
# PT_RISCV_ATTRIBUTES program header for .riscv.attributes, and inputs whose
# float ABI, stack alignment or target differ from the output's are refused
# with their messages, the output removed. An input of data alone is
# accepted whatever its float ABI.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

yaml2obj=/usr/lib/llvm-19/bin/yaml2obj

# object NAME ARCH STACK: an RV64 object with a little code and exactly these
# attributes (the assembler would rewrite the ISA string in its own form).
object() {
  python3 - "$2" "$3" >"$1.yaml" <<'EOF'
import struct, sys
arch, stack = sys.argv[1], int(sys.argv[2])
body = bytes([5]) + arch.encode() + b"\0" + bytes([4, stack])
sub = b"\x01" + struct.pack("<I", 5 + len(body)) + body
vendor = b"riscv\0" + sub
section = b"A" + struct.pack("<I", 4 + len(vendor)) + vendor
print(f"""--- !ELF
FileHeader:
  Class: ELFCLASS64
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_RISCV
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "13000000"
  - Name: .riscv.attributes
    Type: 0x70000003
    Content: "{section.hex()}"
""")
EOF
  "$yaml2obj" "$1.yaml" -o "$1" || fail "yaml2obj $1"
}

compile() { # NAME TARGET MARCH MABI SOURCE
  echo "$5" | clang-19 --target="$2" -march="$3" -mabi="$4" -c -x c - -o "$1" || fail "compile $1"
}

link() { run qk --no-relax -e 0 "$@"; }

# refused NAME MESSAGE ARGS...: the link fails with MESSAGE among its lines
# and leaves no output behind.
refused() {
  local what=$1 message=$2
  shift 2
  echo stale >result
  link "$@" -o result
  [ "$rc" = 1 ] || fail "$what: status $rc, expected 1"
  grep -qxF -- "$message" <<<"$err" || fail "$what: stderr was: $err"
  [ ! -e result ] || fail "$what: output left behind"
}

object a.o rv64i2p1_m2p0 16
object b.o rv64i2p0_m2p0_zba1p0 16
object stack8.o rv64i2p1 8

# The merged ISA string, and its program header.
link a.o b.o -o merged
[ "$rc" = 0 ] || fail "merge: status $rc: $err"
[ -z "$err" ] || fail "merge: stderr: $err"
# (Read into a variable first: grep -q would leave the reader a broken pipe.)
attrs=$(llvm-readelf-19 -A merged)
grep -qx '        Value: rv64i2p1_m2p0_zba1p0' <<<"$attrs" || fail "merge: attributes: $attrs"
phdrs=$(llvm-readelf-19 -lW merged)
# A static executable has no PT_PHDR or PT_INTERP: the header comes first.
first=$(awk '/^  Type/ { getline; print $1; exit }' <<<"$phdrs")
[ "$first" = ATTRIBUTES ] || fail "program headers: $phdrs"
grep -qE '^   00 +\.riscv\.attributes *$' <<<"$phdrs" || fail "segment mapping: $phdrs"

refused "stack alignment" \
  "qk: error: stack8.o use 8-byte stack aligned but the output use 16-byte stack aligned" \
  a.o stack8.o

# What the compiler makes of different -march and -mabi.
compile soft.o riscv64-unknown-elf rv64imac lp64 'int f(int x) { return x * 2; }'
compile dbl.o riscv64-unknown-elf rv64gc lp64d 'double g(double x) { return x * 2; }'
compile zba.o riscv64-unknown-elf rv64gc_zba lp64 'long h(long x, long y) { return x + 4 * y; }'
compile rv32.o riscv32-unknown-elf rv32imac ilp32 'int k(int x) { return x - 1; }'

link soft.o zba.o -o compiled
[ "$rc" = 0 ] || fail "compiled: status $rc: $err"
attrs=$(llvm-readelf-19 -A compiled)
grep -qx '        Value: rv64i2p1_m2p0_a2p1_f2p2_d2p2_c2p0_zicsr2p0_zifencei2p0_zmmul1p0_zba1p0' \
  <<<"$attrs" || fail "compiled: attributes: $attrs"
header=$(llvm-readelf-19 -h compiled)
grep -qE 'Flags: +0x1, RVC$' <<<"$header" || fail "compiled: flags: $header"

refused "float ABI" "qk: dbl.o: can't link double-float modules with soft-float modules" \
  soft.o dbl.o
refused "target" "  target emulation \`elf32-littleriscv' does not match \`elf64-littleriscv'" \
  soft.o rv32.o
grep -qxF "qk: rv32.o: ABI is incompatible with that of the selected emulation:" <<<"$err" ||
  fail "target: stderr was: $err"

# Data alone: no code, so no float ABI to clash.
compile data.o riscv64-unknown-elf rv64gc lp64d 'double table[2] = {1.0, 2.0};'
llvm-objcopy-19 --remove-section=.text data.o || fail "objcopy data.o"
link soft.o data.o -o with_data
[ "$rc" = 0 ] || fail "data alone: status $rc: $err"
header=$(llvm-readelf-19 -h with_data)
grep -qE 'Flags: +0x1, RVC$' <<<"$header" || fail "data alone: flags: $header"

[ "$failures" = 0 ] || {
  echo "$failures failure(s)"
  exit 1
}
echo "all riscv attribute checks passed"
