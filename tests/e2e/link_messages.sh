#!/usr/bin/env bash
# What a link says about its problems, end to end: repeated undefined
# references are cut short after five, --warn-once reports a name once, the
# error-handling script runs for the first five reports of a name with its
# arguments as a vector, a relocation that does not fit names its symbol and
# fails the link, -Map says which file pulled each archive member in, and -y
# traces a symbol's references; a warning symbol's text is reported where the
# symbol is used; -w silences messages but fails what fails. Failed links
# leave no output file.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
source "$(dirname "$0")/lib.sh"

rv64=(--target=riscv64-unknown-elf -march=rv64gc -mabi=lp64d -mno-relax)
asm() { clang-19 "${rv64[@]}" -c "$1" -o "$2" || fail "assemble $1"; }

# expect_failure OUTPUT MESSAGE ARGS...: exit status 1, exactly that on
# stderr, no output file.
expect_failure() {
  local output=$1 message=$2
  shift 2
  rm -f "$output"
  run qk -o "$output" "$@"
  [ "$rc" -eq 1 ] || fail "qk $*: exit $rc, expected 1"
  [ "$err" = "$message" ] || fail "qk $*: said
$err
expected
$message"
  [ ! -e "$output" ] || fail "qk $*: left $output behind"
}

# Seven calls of one undefined function, one of another, one more of the first.
{
  printf '\t.text\n\t.globl _start\n_start:\n'
  for _ in 1 2 3 4 5 6 7; do printf '\tcall nowhere\n'; done
  printf '\tcall other\n\tcall nowhere\n\tli a7, 93\n\tecall\n'
} >calls.s
asm calls.s calls.o
expect_failure calls "qk: calls.o: in function \`_start':
(.text+0x0): undefined reference to \`nowhere'
qk: (.text+0x8): undefined reference to \`nowhere'
qk: (.text+0x10): undefined reference to \`nowhere'
qk: (.text+0x18): undefined reference to \`nowhere'
qk: (.text+0x20): undefined reference to \`nowhere'
qk: calls.o:(.text+0x28): more undefined references to \`nowhere' follow
qk: calls.o: in function \`_start':
(.text+0x38): undefined reference to \`other'
qk: (.text+0x40): undefined reference to \`nowhere'" calls.o

# --warn-once: each name once in the whole link, whichever file refers to it.
cat >lib.s <<'EOF'
        .text
        .globl  helper
helper:
        call    nowhere
        call    other
        ret
EOF
asm lib.s lib.o
expect_failure once "qk: calls.o: in function \`_start':
(.text+0x0): undefined reference to \`nowhere'
qk: (.text+0x38): undefined reference to \`other'" --warn-once calls.o lib.o

# The error-handling script: run through PATH with two arguments, never a
# shell line, for at most five reports of one name.
cat >handler <<EOF
#!/bin/sh
printf '%s|%s\n' "\$1" "\$2" >>"$tmp/handler.log"
EOF
chmod +x handler
rm -f handler.log
run env PATH="$tmp:$PATH" qk -o handled --error-handling-script=handler calls.o
[ "$rc" -eq 1 ] || fail "error-handling script: exit $rc"
expected="undefined-symbol|nowhere
undefined-symbol|nowhere
undefined-symbol|nowhere
undefined-symbol|nowhere
undefined-symbol|nowhere
undefined-symbol|other
undefined-symbol|nowhere"
[ "$(cat handler.log 2>/dev/null)" = "$expected" ] ||
  fail "error-handling script ran with: $(cat handler.log 2>/dev/null)"
run qk -o handled --error-handling-script="$tmp/no-such-handler" lib.o
grep -qx "qk: Failed to run error handling script '$tmp/no-such-handler', reason: No such file or directory" <<<"$err" ||
  fail "missing error-handling script: $err"

# A jump that cannot reach its absolute target.
cat >far.s <<'EOF'
        .text
        .globl  _start
_start:
        jal     far_away
        li      a7, 93
        ecall
EOF
asm far.s far.o
expect_failure far "far.o: in function \`_start':
(.text+0x0): relocation truncated to fit: R_RISCV_JAL against symbol \`far_away' defined in *ABS* section in far" \
  far.o --defsym far_away=0x80000000

# A shared object of code that is not position-independent: the scan stops
# at the first reference it refuses, and the word in .sdata it never reached
# is not relocated either. The refusal is the only report.
printf 'extern int x; int *p = &x; int f(void) { return x; }\n' >nopic.c
clang-19 --target=riscv32-unknown-elf -march=rv32imac -mabi=ilp32 -O1 -fno-pic -c nopic.c \
  -o nopic.o || fail "compile nopic.c"
expect_failure nopic.so "qk: nopic.o: relocation R_RISCV_HI20 against \`x' can not be used when making a shared object; recompile with -fPIC" \
  -shared -m elf32lriscv nopic.o

# -Map: why each archive member is in the link.
cat >main.s <<'EOF'
        .text
        .globl  _start
_start:
        call    first
        li      a7, 93
        ecall
EOF
cat >first.s <<'EOF'
        .text
        .globl  first
first:
        tail    second
EOF
cat >second.s <<'EOF'
        .text
        .globl  second
second:
        ret
EOF
for f in main first second; do asm $f.s $f.o; done
rm -f libpair.a
llvm-ar-19 rcs libpair.a first.o second.o || fail "llvm-ar"
run qk -o mapped -Map=mapped.map main.o libpair.a
[ "$rc" -eq 0 ] || fail "-Map: exit $rc: $err"
expected="Archive member included to satisfy reference by file (symbol)

libpair.a(first.o)            main.o (first)
libpair.a(second.o)           libpair.a(first.o) (second)"
[ "$(head -4 mapped.map)" = "$expected" ] || fail "-Map: the map begins
$(head -4 mapped.map)"

# A symbol with a .gnu.warning section: the warning points at a place that
# refers to the symbol.
cat >old.s <<'EOF'
        .text
        .globl  old_api
old_api:
        ret
        .section .gnu.warning.old_api
        .string "old_api is deprecated"
EOF
cat >user.s <<'EOF'
        .text
        .globl  _start
_start:
        nop
        call    old_api
        li      a7, 93
        ecall
EOF
asm old.s old.o
asm user.s user.o
run qk -o warned user.o old.o
[ "$rc" -eq 0 ] || fail "warning symbol: exit $rc: $err"
grep -q "^(.text+0x2): warning: old_api is deprecated$" <<<"$err" ||
  fail "warning symbol: said '$err'"
grep -q "^qk: user.o: in function \`_start':$" <<<"$err" || fail "warning symbol: said '$err'"

# -y: where a symbol is referenced and defined.
run qk -o traced -y second main.o first.o second.o
[ "$rc" -eq 0 ] || fail "-y: exit $rc: $err"
grep -qx "qk: first.o: reference to second" <<<"$out" || fail "-y: no reference line: $out"
grep -qx "qk: second.o: definition of second" <<<"$out" || fail "-y: no definition line: $out"

# -w silences what the link says, not what it decides: a warning's link
# succeeds in silence, an error's link fails in silence, and inputs of two
# ABIs still make no output.
run qk -o warned-quietly -w user.o old.o
[ "$rc" -eq 0 ] && [ -z "$err" ] || fail "-w with a warning: exit $rc, said '$err'"
printf '.globl f\nf: ret\n' >abi.s
llvm-mc-19 -triple=riscv64 -filetype=obj abi.s -o abi64.o || fail "assemble abi64"
llvm-mc-19 -triple=riscv32 -filetype=obj abi.s -o abi32.o || fail "assemble abi32"
rm -f mixed
run qk -o mixed -w -e f abi64.o abi32.o
[ "$rc" -eq 1 ] || fail "-w with two ABIs: exit $rc"
[ ! -e mixed ] || fail "-w with two ABIs: left an output"
# The library's own report is not the link's to silence; the link's is.
grep -q "failed to merge" <<<"$err" && fail "-w with two ABIs: said '$err'"
expect_failure undefined-quietly "" -w user.o

# References to the discarded copy of a COMDAT group. When the kept copy
# defines other symbols, every relocation of an allocated section that names
# a symbol of the discarded one is reported, in order and repeats included,
# and fails the link. When it defines the same symbols, each reference, of a
# debugging section or not, goes to the kept copy in silence.
cat >other.s <<'EOF'
        .section .text.f,"axG",@progbits,f,comdat
        .globl f
f:
        ret
        .text
        .globl _start
_start:
        call f
EOF
cat >kept.s <<'EOF'
        .section .text.f,"axG",@progbits,f,comdat
        .globl f
f:
lf:
        nop
lg:
        ret
        .text
        .globl _start
_start:
        call f
EOF
cat >dropped.s <<'EOF'
        .section .text.f,"axG",@progbits,f,comdat
        .globl f
f:
lf:
        nop
lg:
        ret
        .section .debug_refs,"",@progbits
        .quad lg
        .quad lf
        .quad lg
        .data
        .quad lf
        .quad f
        .quad lg
        .quad lf
EOF
asm other.s other.o
asm kept.s kept.o
asm dropped.s dropped.o
discarded() {
  echo "\`$1' referenced in section \`.data' of dropped.o: defined in discarded section \`.text.f[f]' of dropped.o"
}
expect_failure comdat "$(discarded lf; discarded lg; discarded lf)" other.o dropped.o
run qk -o comdat kept.o dropped.o
[ "$rc" -eq 0 ] && [ -z "$err" ] || fail "same copies: exit $rc, said '$err'"
f=$(llvm-nm-19 comdat | awk '$3 == "f" { print $1 }')
words() { printf ' %016x' "$@"; }
for section in .data .debug_refs; do
  llvm-objcopy-19 --dump-section="$section=bytes" comdat /dev/null || fail "copy $section"
  got=$(od -An -tx8 -v bytes | tr -s ' \n' ' ' | sed 's/ $//')
  if [ "$section" = .data ]; then
    want=$(words $((0x$f)) $((0x$f)) $((0x$f + 2)) $((0x$f)))
  else
    want=$(words $((0x$f + 2)) $((0x$f)) $((0x$f + 2)))
  fi
  [ "$got" = "$want" ] || fail "same copies, $section: '$got', expected '$want'"
done

exit $((failures != 0))
