#!/usr/bin/env bash
# RISC-V relocations in static programs: data/relocs.s checks, at run time,
# what HI20/LO12, pc-relative pairs, CALL, JAL and BRANCH across sections,
# ADD/SUB in 8 to 64 bits, SET/SUB_ULEB128, local-exec TLS and the
# initial-exec GOT slot resolved to; it prints "relocs ok" when every check
# holds. It runs as rv64 and rv32, relaxed and not. Branches and jumps out of
# reach give the overflow report, exit status 1 and no output file.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
: "${QK_SOURCE_DIR:?}"
source "$(dirname "$0")/lib.sh"

# assemble TRIPLE WORD-LOAD OUTPUT: data/relocs.s for one word size.
assemble() {
  local quad='.quad end - begin'
  [ "$2" = lw ] && quad='.word end - begin\n  .word 0' # GNU sed reads \n as a newline
  sed -e "s/LDX/$2/" -e "s/QUADX/$quad/" "$QK_SOURCE_DIR/tests/e2e/data/relocs.s" >"relocs-$1.s"
  llvm-mc-19 -triple="$1" -mattr=+c -filetype=obj "relocs-$1.s" -o "$3" || fail "assemble for $1"
}
assemble riscv64 ld r64.o
assemble riscv32 lw r32.o

for arch in 64 32; do
  for relax in --relax --no-relax; do
    out_file="r$arch$relax"
    run qk -m "elf${arch}lriscv" "$relax" -o "$out_file" "r$arch.o"
    [ "$rc" -eq 0 ] && [ -z "$err" ] || fail "link rv$arch $relax: status $rc: $err"
    run "qemu-riscv$arch" "./$out_file"
    [ "$rc" -eq 0 ] && [ "$out" = "relocs ok" ] ||
      fail "rv$arch $relax: status $rc (failed checks as bits), printed '$out'"
  done
done

# Out of reach: the target lies 3 MiB away, past a branch's 4 KiB and a
# jump's 1 MiB.
for kind in BRANCH:"beq a0, a1, 0" JAL:"jal 0"; do
  reloc=${kind%%:*}
  printf '  .text\n  .globl _start\n_start:\n  .reloc ., R_RISCV_%s, far\n  %s\n  .section .far, "ax"\nfar:\n  ret\n' \
    "$reloc" "${kind#*:}" >"far-$reloc.s"
  for arch in 64 32; do
    llvm-mc-19 -triple="riscv$arch" -filetype=obj "far-$reloc.s" -o "far-$reloc-$arch.o" ||
      fail "assemble far-$reloc for rv$arch"
    run qk -m "elf${arch}lriscv" -o "far-$reloc-$arch" --section-start=.far=0x300000 "far-$reloc-$arch.o"
    expected="far-$reloc-$arch.o: in function \`_start':
(.text+0x0): relocation truncated to fit: R_RISCV_$reloc against \`far'"
    [ "$rc" -eq 1 ] || fail "far $reloc rv$arch: status $rc"
    [ "$err" = "$expected" ] || fail "far $reloc rv$arch: said '$err'"
    [ ! -e "far-$reloc-$arch" ] || fail "far $reloc rv$arch: an output file was left"
  done
done

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "riscv_relocs: ok"
