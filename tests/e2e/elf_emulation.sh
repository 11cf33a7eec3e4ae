#!/usr/bin/env bash
# The ELF emulation end to end: SHF_LINK_ORDER sections follow the sections
# they describe, a script's PHDRS survive segment mapping, the stack option
# of a relocatable link becomes a .note.GNU-stack section, executables are
# refused as inputs, .gnu.warning sections are reported and dropped, page
# sizes are checked, --eh-frame-hdr gets its section (and mixed frame
# kinds are refused), --no-dynamic-linker leaves the interpreter out and
# --out-implib writes the import library.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

# Tool output is captured before grep -q reads it: under pipefail a grep that
# stops early would fail the pipeline.
asm() { llvm-mc-19 -triple=riscv64 -filetype=obj "$1" -o "$2" || fail "assembling $1"; }

cat >start.s <<'S'
.text
.globl _start
_start:
  li a0, 0
  li a7, 93
  ecall
S
asm start.s start.o

# ---------------------------------------------------------------------------
# SHF_LINK_ORDER: the metadata of .text.b comes first in the input, but
# .text.a is placed first, so one wildcard pattern puts .meta.a first;
# two patterns keep the script's order.
cat >lo.s <<'S'
.section .text.b,"ax",@progbits
.globl _start
_start:
  nop
  nop
.section .text.a,"ax",@progbits
  nop
.section .meta.b,"ao",@progbits,.text.b
  .byte 0xbb
.section .meta.a,"ao",@progbits,.text.a
  .byte 0xaa
S
asm lo.s lo.o
echo 'SECTIONS { . = 0x10000; .text : { *(.text.a) *(.text.b) } .meta : { *(.meta.*) } }' >one.t
echo 'SECTIONS { . = 0x10000; .text : { *(.text.a) *(.text.b) } .meta : { *(.meta.b) *(.meta.a) } }' >two.t
for case in "one.t aabb" "two.t bbaa"; do
  set -- $case
  run qk -T "$1" lo.o -o lo.out
  [ "$rc" = 0 ] || fail "link order with $1: status $rc: $err"
  bytes=$(llvm-objdump-19 -s -j .meta lo.out | awk '/^ 1/ {print $2}')
  [ "$bytes" = "$2" ] || fail "link order with $1: .meta holds '$bytes', expected '$2'"
done

# A relocatable output section may not mix ordered and unordered sections.
printf '.section .meta.c,"a",@progbits\n.byte 0xcc\n' >plain.s
asm plain.s plain.o
rm -f mixed.o
run qk -r --no-relax -T one.t lo.o plain.o -o mixed.o
[ "$rc" = 1 ] || fail "ordered and unordered: status $rc"
[ "$err" = "qk: .meta has both ordered and unordered sections" ] || fail "ordered and unordered: '$err'"
[ ! -e mixed.o ] || fail "ordered and unordered: output left behind"

# A script's PHDRS decide the program headers: segment mapping keeps them,
# an empty PT_NOTE included.
cat >phdrs.s <<'S'
.text
.globl _start
_start:
  li a7, 93
  ecall
.data
.word 1
S
asm phdrs.s phdrs.o
cat >phdrs.t <<'S'
PHDRS { code PT_LOAD FILEHDR PHDRS; info PT_NOTE; stuff PT_LOAD; }
SECTIONS { . = 0x10000 + SIZEOF_HEADERS; .text : { *(.text) } :code .data : { *(.data) } :stuff }
S
run qk -T phdrs.t phdrs.o -o phdrs
[ "$rc" = 0 ] || fail "PHDRS: status $rc: $err"
types=$(llvm-readelf-19 -l phdrs | awk '/^Program Headers/ {on = 1; next} on && NF == 0 {exit} on && $1 != "Type" {printf "%s ", $1}')
[ "$types" = "LOAD NOTE LOAD " ] || fail "PHDRS: program headers '$types'"

# ---------------------------------------------------------------------------
# The stack option of a relocatable link.
for case in "-z execstack X" "-z noexecstack -" "none none"; do
  set -- $case
  opts=()
  [ "$1" = none ] || opts=("$1" "$2")
  want=${!#}
  run qk -r --no-relax "${opts[@]}" start.o -o stack.o
  [ "$rc" = 0 ] || fail "relocatable ${opts[*]}: status $rc: $err"
  note=$(llvm-readelf-19 -S stack.o | grep '\.note\.GNU-stack')
  case $want in
  none) [ -z "$note" ] || fail "no stack option: unexpected note: $note" ;;
  X) grep -Eq 'PROGBITS +[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ +X ' <<<"$note" ||
    fail "-z execstack: note is not executable: $note" ;;
  -) [ -n "$note" ] && ! grep -Eq ' X ' <<<"$note" || fail "-z noexecstack: note: '$note'" ;;
  esac
done

# ---------------------------------------------------------------------------
# An executable is no input.
run qk start.o -o prog
[ "$rc" = 0 ] || fail "linking prog: $err"
rm -f again
run qk prog -e 0 -o again
[ "$rc" = 1 ] || fail "executable input: status $rc"
grep -Fxq "qk: cannot use executable file 'prog' as input to a link" <<<"$err" ||
  fail "executable input: '$err'"
[ ! -e again ] || fail "executable input: output left behind"

# ---------------------------------------------------------------------------
# .gnu.warning: printed once the inputs are open, never copied.
cat >warn.s <<'S'
.section .gnu.warning,""
.ascii "this library is old"
.text
.globl helper
helper:
  ret
S
asm warn.s warn.o
run qk start.o warn.o -o warned
[ "$rc" = 0 ] || fail ".gnu.warning: status $rc"
[ "$err" = "qk: warn.o: warning: this library is old" ] || fail ".gnu.warning: '$err'"
grep -q 'gnu.warning' <<<"$(llvm-readelf-19 -S warned)" && fail ".gnu.warning reached the output"

# ---------------------------------------------------------------------------
# Page sizes: a common size above the maximum is refused only when both
# were given; otherwise the one not given follows.
run qk -z common-page-size=0x10000 -z max-page-size=0x1000 start.o -o pages
[ "$rc" = 1 ] || fail "page sizes: status $rc"
[ "$err" = "qk: common page size (0x10000) > maximum page size (0x1000)" ] || fail "page sizes: '$err'"
run qk -z common-page-size=0x10000 start.o -o pages
[ "$rc" = 0 ] || fail "common page size alone: status $rc: $err"

# ---------------------------------------------------------------------------
# .eh_frame_hdr.
cat >cfi.s <<'S'
.text
.globl _start
_start:
.cfi_startproc
  li a7, 93
  ecall
.cfi_endproc
S
asm cfi.s cfi.o
run qk --eh-frame-hdr cfi.o -o hdr
[ "$rc" = 0 ] || fail "--eh-frame-hdr: status $rc: $err"
grep -q '\.eh_frame_hdr' <<<"$(llvm-readelf-19 -S hdr)" || fail "--eh-frame-hdr: no .eh_frame_hdr section"
run qk cfi.o -o nohdr
grep -q '\.eh_frame_hdr' <<<"$(llvm-readelf-19 -S nohdr)" && fail "no --eh-frame-hdr: .eh_frame_hdr made"

printf '.section .eh_frame_entry,"a"\n.word 0\n' >compact.s
asm compact.s compact.o
run qk compact.o cfi.o -o mixedframes
[ "$rc" = 1 ] || fail "mixed frames: status $rc"
[ "$err" = "qk: compact frame descriptions incompatible with DWARF2 .eh_frame from cfi.o" ] ||
  fail "mixed frames: '$err'"

# ---------------------------------------------------------------------------
# --no-dynamic-linker: no .interp and no PT_INTERP, whichever of it and
# --dynamic-linker (-I) comes last deciding; a program that exports its
# symbols gets dynamic sections without an interpreter.
printf '.globl lib_fn\nlib_fn:\n  ret\n' >lib.s
asm lib.s lib.o
run qk -shared lib.o -o liblib.so
[ "$rc" = 0 ] || fail "liblib.so: $err"
printf '.globl _start\n_start:\n  call lib_fn\n' >uses.s
asm uses.s uses.o
# Each row: options, then whether the output asks for an interpreter.
interp_cases=(
  "-I /lib/ld-z.so" yes
  "-I /lib/ld-z.so --no-dynamic-linker" no
  "--no-dynamic-linker -I /lib/ld-z.so" yes
  "--no-dynamic-linker" no
)
for ((i = 0; i < ${#interp_cases[@]}; i += 2)); do
  opts=${interp_cases[i]}
  # shellcheck disable=SC2086
  run qk $opts uses.o liblib.so -o interp
  [ "$rc" = 0 ] || fail "$opts: status $rc: $err"
  headers=$(llvm-readelf-19 -lSW interp)
  if [ "${interp_cases[i + 1]}" = yes ]; then
    grep -Fq "[Requesting program interpreter: /lib/ld-z.so]" <<<"$headers" || fail "$opts: no interpreter"
  else
    grep -q 'INTERP' <<<"$headers" && fail "$opts: PT_INTERP"
    grep -q '\.interp' <<<"$headers" && fail "$opts: a .interp section"
    grep -q 'DYNAMIC' <<<"$headers" || fail "$opts: no dynamic sections"
  fi
done
run qk --no-dynamic-linker -E start.o -o exported
[ "$rc" = 0 ] || fail "--no-dynamic-linker -E: status $rc: $err"
headers=$(llvm-readelf-19 -lSW --dyn-syms exported 2>&1)
grep -q 'INTERP' <<<"$headers" && fail "--no-dynamic-linker -E: PT_INTERP"
grep -q 'DYNAMIC' <<<"$headers" || fail "--no-dynamic-linker -E: no .dynamic"
grep -Eq ' GLOBAL +DEFAULT +[0-9]+ _start$' <<<"$headers" || fail "--no-dynamic-linker -E: _start not exported"

# ---------------------------------------------------------------------------
# --out-implib: the link goes on and writes the import library, each symbol
# the output exports as an absolute symbol at its address; an old file of
# that name is replaced.
printf '.text\n.globl exported_fn\n.type exported_fn,@function\nexported_fn:\n  nop\n  ret\n.size exported_fn, 8\nlocal_fn:\n  ret\n.data\n.globl exported_var\nexported_var:\n  .quad 1\n' >implib.s
asm implib.s implib.o
echo stale >libimp.imp
run qk -shared implib.o -o libimp.so --out-implib=libimp.imp
[ "$rc" = 0 ] || fail "--out-implib: status $rc: $err"
[ -z "$err" ] || fail "--out-implib: said '$err'"
addr() { llvm-nm-19 "$1" | awk -v n="$2" '$3 == n { print $1 }'; }
got=$(llvm-readelf-19 -sW libimp.imp | awk '$5 == "GLOBAL" { print $2, $3, $4, $7, $8 }' | sort -k5)
expected="$(addr libimp.so exported_fn) 8 FUNC ABS exported_fn
$(addr libimp.so exported_var) 0 NOTYPE ABS exported_var"
[ "$got" = "$expected" ] || fail "--out-implib symbols:
$got
expected:
$expected"
grep -q local_fn <<<"$(llvm-nm-19 libimp.imp)" && fail "--out-implib: a local symbol was exported"
[ "$(llvm-readelf-19 -h libimp.imp | awk '/Machine:/ { print $2 }')" = RISC-V ] ||
  fail "--out-implib: not a RISC-V file"

[ "$failures" = 0 ] && echo "elf_emulation: all passed"
exit $((failures != 0))
