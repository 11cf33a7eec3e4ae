#!/usr/bin/env bash
# --emit-relocs after relaxation: the relocations kept in the output name
# only types a file may carry. A relaxed instruction keeps the standard type
# of what is there now (jal or c.j/c.jal, c.lui, the low part of a
# thread-pointer offset for the tp-relative forms); a cut piece and the gp-
# and x0-relative forms, which no file type describes, leave R_RISCV_NONE;
# llvm-readelf-19 names every type. Checked
# on rv64 and rv32 assembly and on a static C program with a thread-local
# variable, which still runs.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
: "${QK_SOURCE_DIR:?}"
source "$(dirname "$0")/lib.sh"

# low lies within 2 KiB of 0 (x0-relative), mid within c.lui's reach, near
# within reach of gp (which the built-in script puts 0x800 into .sdata); the
# call becomes jal (c.jal on rv32), the tail c.j.
cat >seq.s <<'EOF'
        .globl _start
_start:
        lui     a0, %hi(low)
        addi    a0, a0, %lo(low)
        lui     a1, %hi(mid)
        lw      a1, %lo(mid)(a1)
        lui     a2, %hi(near)
        sw      a2, %lo(near)(a2)
        call    f
        tail    f
f:
        ret
        .section .sdata,"aw"
        .zero   0x100
near:
        .word   0
EOF

# typed FILE START: "offset-from-START type symbol" of .rela.text, without
# R_RISCV_RELAX and R_RISCV_NONE.
typed() {
  llvm-readelf-19 -r "$1" | awk '
    /^Relocation section .\.rela\.text/ { on = 1; next }
    /^Relocation section/ { on = 0 }
    on && $3 ~ /^(R_RISCV|Unknown)/ && $3 != "R_RISCV_RELAX" && $3 != "R_RISCV_NONE" {
      print $1, $3, $5 }' | while read -r offset type symbol; do
    echo "$((16#$offset - 16#$2)) $type $symbol"
  done
}

for bits in 64 32; do
  emul=()
  [ "$bits" = 32 ] && emul=(-m elf32lriscv)
  llvm-mc-19 -triple=riscv$bits -mattr=+relax,+c -filetype=obj seq.s -o seq$bits.o ||
    fail "assemble seq$bits"
  run qk "${emul[@]}" -z noexecstack --emit-relocs --defsym low=0x100 --defsym mid=0x5010 \
    -o seq$bits seq$bits.o
  [ "$rc" -eq 0 ] || fail "link seq$bits: $err"
  llvm-readelf-19 -r seq$bits >seq$bits.relocs || fail "readelf seq$bits"
  grep -q Unknown seq$bits.relocs && fail "seq$bits: a type readelf does not know"
  grep -q R_RISCV_NONE seq$bits.relocs || fail "seq$bits: no R_RISCV_NONE for the cut pieces"
  # li 4 bytes, c.lui 2, lw 4, sw 4, then jal 4 (rv64) or c.jal 2 (rv32), c.j 2.
  if [ "$bits" = 64 ]; then
    calls="14 R_RISCV_JAL f
18 R_RISCV_RVC_JUMP f"
  else
    calls="14 R_RISCV_RVC_JUMP f
16 R_RISCV_RVC_JUMP f"
  fi
  expected="4 R_RISCV_RVC_LUI mid
6 R_RISCV_LO12_I mid
$calls"
  start=$(llvm-nm-19 seq$bits | awk '$3 == "_start" { print $1 }')
  got=$(typed seq$bits "$start")
  [ "$got" = "$expected" ] || fail "seq$bits: relocations
$got
expected
$expected"
  dis=$(llvm-objdump-19 -d --no-show-raw-insn seq$bits)
  grep -qE "lui\s+a1, 0x5" <<<"$dis" || fail "seq$bits: mid not reached by c.lui"
  grep -qE "sw\s+a2, -0x700\(gp\)" <<<"$dis" || fail "seq$bits: near not gp-relative"
done

# A static C program with a thread-local variable: the thread-pointer
# sequence shrinks to one load whose relocation is the offset's low part.
cat >tls.c <<'EOF'
__thread int tv;
int main(void) { return tv; }
EOF
clang-19 --target=riscv64-linux-gnu -O2 -static -Wl,--emit-relocs --ld-path="$QK_BUILD_DIR/qk" \
  tls.c -o tls 2>link.err || fail "link tls: $(cat link.err)"
llvm-readelf-19 -r tls >tls.relocs || fail "readelf tls"
grep -q Unknown tls.relocs && fail "tls: types readelf does not know: $(grep -m3 Unknown tls.relocs)"
main=$(llvm-nm-19 tls | awk '$3 == "main" { print $1 }')
grep -qE "^$main .* R_RISCV_TPREL_LO12_I .* tv \+ 0" tls.relocs ||
  fail "tls: main's load has no R_RISCV_TPREL_LO12_I: $(grep "^$main" tls.relocs)"
grep -E "^$main .* R_RISCV_TPREL_(HI20|ADD)" tls.relocs && fail "tls: the cut high part is named"
main_code=$(llvm-objdump-19 -d --no-show-raw-insn tls | grep -A1 "<main>:")
grep -qE "lw\s+a0, .*\(tp\)" <<<"$main_code" ||
  fail "tls: main does not load from tp"
run qemu-riscv64 ./tls
[ "$rc" -eq 0 ] || fail "tls: exit status $rc"

exit $((failures != 0))
