#!/usr/bin/env bash
# Relaxation: freestanding rv64 and rv32 C programs compiled with relaxation
# (clang's default) link and run with and without --no-relax; relaxed calls
# become jal or c.j/c.jal, accesses near __global_pointer$ become gp-relative
# (not with --no-relax-gp) and function sizes shrink; --no-relax keeps the
# long forms but still trims alignment padding to the right boundary. A
# padding too short for its alignment gives the exact message. A static C
# program against the cross C library runs.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
: "${QK_SOURCE_DIR:?}"
source "$(dirname "$0")/lib.sh"

rv64=(--target=riscv64-unknown-elf -march=rv64gc -mabi=lp64d)
rv32=(--target=riscv32-unknown-elf -march=rv32imac -mabi=ilp32)

# The start-up sets gp the way a C run-time does: without relaxation, since
# gp is not set yet.
cat >crt.s <<'EOF'
        .text
        .globl _start
_start:
        .option push
        .option norelax
        lla     gp, __global_pointer$
        .option pop
        call    main
        li      a7, 93
        ecall
EOF

cat >main.c <<'EOF'
static long sys(long n, long a, long b, long c) {
  register long a0 __asm__("a0") = a;
  register long a1 __asm__("a1") = b;
  register long a2 __asm__("a2") = c;
  register long a7 __asm__("a7") = n;
  __asm__ volatile("ecall" : "+r"(a0) : "r"(a1), "r"(a2), "r"(a7) : "memory");
  return a0;
}
int counter = 3;
static char text[16] = "relaxed ok\n";
__attribute__((noinline, aligned(64))) int add(int x) { return x + counter; }
__attribute__((noinline)) void say(void) { sys(64, 1, (long)text, 11); }
int main(void) {
  int r = add(4);
  say();
  return r;
}
EOF

# expect_run NAME QEMU: prints the line and exits with 7.
expect_run() {
  run "$2" "./$1"
  [ "$rc" -eq 7 ] || fail "$1: exit status $rc, expected 7 ($err)"
  [ "$out" = "relaxed ok" ] || fail "$1: printed '$out'"
}

# size_of FILE SYMBOL: the symbol's size, in hex, as llvm-nm-19 prints it.
size_of() { llvm-nm-19 -S "$1" | awk -v s="$2" '$4 == s { print $2 }'; }

for bits in 64 32; do
  if [ "$bits" = 64 ]; then
    flags=("${rv64[@]}") qemu=qemu-riscv64 emul=()
  else
    flags=("${rv32[@]}") qemu=qemu-riscv32 emul=(-m elf32lriscv)
  fi
  clang-19 "${flags[@]}" -c crt.s -o crt$bits.o || fail "assemble crt $bits"
  clang-19 "${flags[@]}" -O1 -ffreestanding -c main.c -o main$bits.o || fail "compile $bits"

  run qk "${emul[@]}" -z noexecstack -o relaxed$bits crt$bits.o main$bits.o
  [ "$rc" -eq 0 ] || fail "link relaxed$bits: $err"
  run qk "${emul[@]}" -z noexecstack --no-relax -o long$bits crt$bits.o main$bits.o
  [ "$rc" -eq 0 ] || fail "link long$bits: $err"
  run qk "${emul[@]}" -z noexecstack --no-relax-gp -o nogp$bits crt$bits.o main$bits.o
  [ "$rc" -eq 0 ] || fail "link nogp$bits: $err"
  for p in relaxed$bits long$bits nogp$bits; do expect_run "$p" "$qemu"; done

  relaxed=$(llvm-objdump-19 -d relaxed$bits)
  long=$(llvm-objdump-19 -d long$bits)
  nogp=$(llvm-objdump-19 -d nogp$bits)
  # Calls: jal (c.jal on rv32) where auipc+jalr stood.
  grep -qE "jal.*<add>" <<<"$relaxed" || fail "relaxed$bits: no jal to add"
  grep -qE "auipc.*ra" <<<"$relaxed" && fail "relaxed$bits: an auipc+jalr call is left"
  grep -qE "auipc.*ra" <<<"$long" || fail "long$bits: the calls were relaxed"
  # Data near gp: gp-relative only when gp relaxation is on.
  grep -qE "\(gp\)" <<<"$relaxed" || fail "relaxed$bits: no gp-relative access"
  grep -qE "\(gp\)" <<<"$nogp" && fail "nogp$bits: gp-relative access"
  grep -qE "\(gp\)" <<<"$long" && fail "long$bits: gp-relative access"
  # Sizes shrink; and add stays on its 64-byte boundary either way.
  [ $((16#$(size_of relaxed$bits main))) -lt $((16#$(size_of long$bits main))) ] ||
    fail "main$bits did not shrink"
  for p in relaxed$bits long$bits; do
    addr=$(llvm-nm-19 "$p" | awk '$3 == "add" { print $1 }')
    [ $((16#$addr % 64)) -eq 0 ] || fail "$p: add at $addr is not 64-byte aligned"
  done
done

# Padding too short for its alignment: the assembler left 4 bytes (no RVC)
# for an 8-byte boundary, but the padding starts 2 bytes past one.
cat >short.s <<'EOF'
        .globl _start
_start:
        .2byte  0
        .balign 8
        .option norelax
        ret
EOF
llvm-mc-19 -triple=riscv64 -mattr=+relax -filetype=obj short.s -o short.o || fail "assemble short"
rm -f short
run qk -z noexecstack -o short short.o
[ "$rc" -eq 1 ] || fail "short: exit $rc, expected 1"
expected="qk: short.o(.text+0x2): 6 bytes required for alignment to 8-byte boundary, but only 4 present
qk: can't relax section: bad value"
[ "$err" = "$expected" ] || fail "short: said '$err'"
[ ! -e short ] || fail "short: output left behind"

# A static C program against the cross C library (the driver's link line).
cat >hello.c <<'EOF'
#include <stdio.h>
#include <unistd.h>
int main(void) {
  printf("hello %d\n", 42);
  fflush(stdout);
  return 3;
}
EOF
for mode in relax no-relax; do
  clang-19 --target=riscv64-linux-gnu -static --ld-path="$QK_BUILD_DIR/qk" -Wl,--$mode hello.c \
    -o hello-$mode 2>link.err || fail "static link ($mode): $(cat link.err)"
  run qemu-riscv64 ./hello-$mode
  [ "$rc" -eq 3 ] && [ "$out" = "hello 42" ] || fail "hello-$mode: status $rc, printed '$out'"
done

exit $((failures != 0))
