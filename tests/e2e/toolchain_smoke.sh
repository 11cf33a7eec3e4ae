#!/usr/bin/env bash
# The RISC-V fixture toolchain works here: clang-19 makes riscv64 and riscv32
# objects and llvm-readelf-19 reads them back with the expected class and machine.
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/hello.c" <<'C'
int answer(void) { return 42; }
C
cat >"$tmp/start.s" <<'S'
  .globl _start
_start:
  li a0, 0
  li a7, 93
  ecall
S

clang-19 --target=riscv64-linux-gnu -O2 -c "$tmp/hello.c" -o "$tmp/hello64.o"
clang-19 --target=riscv32-unknown-elf -march=rv32imac -c "$tmp/start.s" -o "$tmp/start32.o"

check() { # file class machine
  local hdr
  hdr=$(llvm-readelf-19 -h "$1")
  grep -q "Class:.*$2" <<<"$hdr" || { echo "$1: expected class $2"; echo "$hdr"; exit 1; }
  grep -q "Machine:.*RISC-V" <<<"$hdr" || { echo "$1: expected RISC-V"; exit 1; }
  grep -q "Type:.*REL" <<<"$hdr" || { echo "$1: expected a relocatable object"; exit 1; }
}
check "$tmp/hello64.o" ELF64
check "$tmp/start32.o" ELF32
grep -q ' answer$' <<<"$(llvm-readelf-19 -s "$tmp/hello64.o")" || { echo "symbol answer missing"; exit 1; }
command -v qemu-riscv64 >/dev/null || { echo "qemu-riscv64 missing"; exit 1; }
command -v qemu-riscv32 >/dev/null || { echo "qemu-riscv32 missing"; exit 1; }
echo "toolchain smoke: ok"
