#!/usr/bin/env bash
# RISC-V relocations in static programs: data/relocs.s checks, at run time,
# what HI20/LO12, pc-relative pairs, CALL, JAL and BRANCH across sections,
# ADD/SUB in 8 to 64 bits, SET/SUB_ULEB128, local-exec TLS and the
# initial-exec GOT slot resolved to; it prints "relocs ok" when every check
# holds. It runs as rv64 and rv32, relaxed and not. Branches and jumps out of
# reach give the overflow report, exit status 1 and no output file; so does
# a hostile .ctors word against an indirect function (refused, not a stop).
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

# A .ctors word against an indirect function, its relocation inside the
# last slot: the copy into .init_array back to front has no place for it.
# The relocation is refused (exit 1, the message, no output and no
# temporary left), not a stop of the process.
cat >ctors-ifunc.s <<'EOF2'
  .text
  .globl gifn, _start
  .type gifn, %gnu_indirect_function
gifn:
  ret
_start:
  ret
  .section .ctors,"aw"
  .reloc 9, R_RISCV_64, gifn
  .quad 0, 0
EOF2
llvm-mc-19 -triple=riscv64 -filetype=obj ctors-ifunc.s -o ctors-ifunc.o || fail "assemble ctors-ifunc"
run qk -static -o ctors-ifunc ctors-ifunc.o
expected="qk: ctors-ifunc.o: relocation R_RISCV_64 against STT_GNU_IFUNC symbol \`gifn' isn't supported
qk: final link failed: bad value"
[ "$rc" -eq 1 ] || fail "ctors ifunc: status $rc"
[ "$err" = "$expected" ] || fail "ctors ifunc: said '$err'"
leftovers=$(ls -A | grep -e '^ctors-ifunc$' -e '^\.ctors-ifunc\.qk-')
[ -z "$leftovers" ] || fail "ctors ifunc: left $leftovers"

# Debugging data of a linked C++ program, rv64 and rv32, relaxed and not:
# each function's DWARF entry names it (string offsets into the merged
# .debug_str) and starts at its symbol's address (words against its code,
# one copy of the inline function dropped with its section), and the line
# tables name their files.
printf '%s\n' 'inline int shared_inline(int x) { return x * 3 + 1; }' \
  'int first_function(int x) { return shared_inline(x) + 2; }' >dbg1.cc
printf '%s\n' 'inline int shared_inline(int x) { return x * 3 + 1; }' 'int first_function(int);' \
  'int second_function(int x) { return shared_inline(x) + first_function(x); }' \
  'extern "C" int _start() { return second_function(4); }' >dbg2.cc
for arch in 64 32; do
  abi=lp64
  emul=elf64lriscv
  [ $arch = 32 ] && abi=ilp32 emul=elf32lriscv
  for relax in -mrelax -mno-relax; do
    for f in dbg1 dbg2; do
      clang++-19 --target=riscv$arch-unknown-elf -march=rv${arch}imac -mabi=$abi $relax -g -O1 \
        -fno-inline -ffunction-sections -c $f.cc -o $f.o || fail "compile $f.cc"
    done
    run qk -m $emul -o dbg dbg1.o dbg2.o
    [ "$rc" -eq 0 ] || { fail "rv$arch $relax debug link: exit $rc: $err"; continue; }
    # "address name" of each function entry: its low_pc and first name.
    got=$(llvm-dwarfdump-19 --debug-info dbg | awk '
      /DW_TAG_/ { pc = ""; fn = /DW_TAG_subprogram/ }
      fn && /DW_AT_low_pc/ { pc = $NF; gsub(/[()]/, "", pc) }
      fn && pc != "" && /DW_AT_(linkage_)?name/ {
        n = $NF; gsub(/[()"]/, "", n); print pc, n; pc = ""
      }' |
      sort -u)
    want=$(llvm-nm-19 dbg | awk '$2 ~ /^[TW]$/ { print "0x" $1, $3 }' | sort -u)
    [ -n "$want" ] && [ "$got" = "$want" ] ||
      fail "rv$arch $relax: DWARF says
$got
symbols say
$want"
    # Each line table's directory and file: section symbol and offset into
    # the merged .debug_line_str, the directory shared by both.
    got=$(llvm-dwarfdump-19 --debug-line dbg | grep -E 'include_directories|name:' | tr -s ' ')
    want="include_directories[ 0] = \"$PWD\"
 name: \"dbg1.cc\"
include_directories[ 0] = \"$PWD\"
 name: \"dbg2.cc\""
    [ "$got" = "$want" ] || fail "rv$arch $relax: line tables name
$got"
  done
done

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "riscv_relocs: ok"
