#!/usr/bin/env bash
# MRI-style scripts given with -c: LOAD, NAME, PUBLIC and START make a
# program that runs under qemu; ORDER, SECT and ALIAS place its sections
# where the script says (checked with llvm-readelf); FORMAT with anything
# but S stops with its message and no output.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
: "${QK_SOURCE_DIR:?}"
source "$(dirname "$0")/lib.sh"

asm64() { llvm-mc-19 -triple=riscv64 -mattr=-relax -filetype=obj -o "$2" "$1" || fail "assemble $1"; }

# Writes its message, then exits with the value of the absolute symbol
# `status`, which only the script defines.
cat >start.s <<'S'
  .globl _start
  .section .text.go, "ax"
_start:
  li a0, 1
  lui a1, %hi(msg)
  addi a1, a1, %lo(msg)
  li a2, 3
  li a7, 64
  ecall
  lui a0, %hi(status)
  addi a0, a0, %lo(status)
  li a7, 93
  ecall
S
cat >msg.s <<'S'
  .globl msg
  .section .rodata.msg, "a"
msg:
  .ascii "hi\n"
S
asm64 start.s start.o
asm64 msg.s msg.o

# expect_run PROGRAM STATUS OUTPUT
expect_run() {
  if [ ! -x "$1" ]; then
    fail "$1: no executable output"
    return
  fi
  run qemu-riscv64 "./$1"
  [ "$rc" -eq "$2" ] || fail "$1: exit status $rc, expected $2 ($err)"
  [ "$out" = "$3" ] || fail "$1: printed '$out', expected '$3'"
}

# Immediate commands only: the default layout places everything.
cat >plain.mri <<'S'
* comment lines start with an asterisk
load start.o, msg.o
NAME plain
PUBLIC status = 7
START _start
S
run qk -c plain.mri
[ "$rc" -eq 0 ] || fail "plain.mri: exit $rc: $err"
[ -z "$err" ] || fail "plain.mri: said '$err'"
expect_run plain 7 hi

# A command-line output name wins over NAME.
run qk -o chosen -c plain.mri
[ "$rc" -eq 0 ] && [ -x chosen ] || fail "-o with NAME: exit $rc: $err"
expect_run chosen 7 hi

# Section commands: .text at 0x20000 takes .text.go by ALIAS; .rodata follows
# it; SECT without an ORDER entry appends .data (empty here, so dropped).
cat >sections.mri <<'S'
LOAD start.o
LOAD msg.o
ORDER .text, .rodata
SECT .text 0x20000
ALIAS .text, .text.go
ALIAS .rodata, .rodata.msg
SECT .data = 0x30000
PUBLIC status, 5
START _start
NAME placed
S
run qk -c sections.mri
[ "$rc" -eq 0 ] || fail "sections.mri: exit $rc: $err"
expect_run placed 5 hi
if [ -e placed ]; then
  sections=$(llvm-readelf-19 -S --wide placed | sed -n 's/.*\] \(\.[a-z]*\) *PROGBITS *\([0-9a-f]*\) .*/\1 \2/p')
  [ "$sections" = $'.text 0000000000020000\n.rodata 0000000000020028' ] ||
    fail "sections.mri: sections '$sections'"
  start=$(llvm-nm-19 placed | awk '$3 == "_start" { print $1 }')
  [ "$start" = "0000000000020000" ] || fail "sections.mri: _start at '$start', expected 0x20000"
fi

# FORMAT with anything but S stops the link.
printf 'LOAD start.o\nFORMAT s\n' >badformat.mri
run qk -o bad -c badformat.mri
[ "$rc" -eq 1 ] || fail "FORMAT s: exit $rc"
[ "$err" = "qk: unknown format type s" ] || fail "FORMAT s: said '$err'"
[ ! -e bad ] || fail "FORMAT s: left an output"

exit $((failures != 0))
