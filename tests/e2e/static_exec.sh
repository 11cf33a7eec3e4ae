#!/usr/bin/env bash
# Static executables linked by qk run: rv64 and rv32 programs from assembly
# and from freestanding C (-mno-relax) print what they should and exit with
# the status they should under qemu. Archives that reference each other
# resolve inside a group (and not without one); -e, -u, --defsym and
# --require-defined do what they say; undefined symbols and multiple
# definitions give their exact messages, exit status 1 and no output file.
set -uo pipefail
: "${QK_BUILD_DIR:?}"
: "${QK_SOURCE_DIR:?}"
source "$(dirname "$0")/lib.sh"
examples="$QK_SOURCE_DIR/examples"

rv64=(--target=riscv64-unknown-elf -march=rv64gc -mabi=lp64d -mno-relax)
rv32=(--target=riscv32-unknown-elf -march=rv32imac -mabi=ilp32 -mno-relax)

# cc64/cc32 SOURCE OBJECT [FLAGS...]
cc64() { clang-19 "${rv64[@]}" -O2 -ffreestanding -c "$1" -o "$2" "${@:3}" || fail "compile $1"; }
cc32() { clang-19 "${rv32[@]}" -O2 -ffreestanding -c "$1" -o "$2" "${@:3}" || fail "compile $1"; }

# expect_run NAME QEMU STATUS OUTPUT: the program runs with that status and output.
expect_run() {
  local name=$1 qemu=$2 status=$3 output=$4
  if [ ! -x "$name" ]; then
    fail "$name: no executable output"
    return
  fi
  run "$qemu" "./$name"
  [ "$rc" -eq "$status" ] || fail "$name: exit status $rc, expected $status ($err)"
  [ "$out" = "$output" ] || fail "$name: printed '$out', expected '$output'"
}

# expect_link OUTPUT ARGS...: qk links without a word.
expect_link() {
  local output=$1
  shift
  run qk -o "$output" "$@"
  [ "$rc" -eq 0 ] || fail "qk -o $output $*: exit $rc: $err"
  [ -z "$err" ] || fail "qk -o $output $*: said '$err'"
}

# expect_failure OUTPUT MESSAGE ARGS...: qk fails with exactly that message
# and leaves no output file.
expect_failure() {
  local output=$1 message=$2
  shift 2
  rm -f "$output"
  run qk -o "$output" "$@"
  [ "$rc" -eq 1 ] || fail "qk $*: exit $rc, expected 1"
  [ "$err" = "$message" ] || fail "qk $*: said '$err', expected '$message'"
  [ ! -e "$output" ] || fail "qk $*: left $output behind"
}

# ---------------------------------------------------------------------------
# Assembly: a program that writes one line and exits with a chosen status.

cat >hello.s <<'EOF'
        .text
        .globl  _start
_start:
        li      a0, 1
        lla     a1, message
        li      a2, message_end - message
        li      a7, 64          # write
        ecall
        li      a0, 7
        li      a7, 93          # exit
        ecall

        .section .rodata
message:
        .ascii  "hello from assembly\n"
message_end:
EOF
clang-19 "${rv64[@]}" -c hello.s -o hello64.o || fail "assemble rv64"
clang-19 "${rv32[@]}" -c hello.s -o hello32.o || fail "assemble rv32"
expect_link asm64 hello64.o
expect_run asm64 qemu-riscv64 7 "hello from assembly"
expect_link asm32 -m elf32lriscv hello32.o
expect_run asm32 qemu-riscv32 7 "hello from assembly"

run llvm-readelf-19 -h asm64
grep -q "Type: *EXEC" <<<"$out" || fail "asm64: not an executable: $out"
grep -q "Machine: *RISC-V" <<<"$out" || fail "asm64: not RISC-V"
run llvm-readelf-19 -h asm32
grep -q "Class: *ELF32" <<<"$out" || fail "asm32: not ELF32"

# ---------------------------------------------------------------------------
# Freestanding C: the example program, for both word sizes.

example_output="Hello from a program linked by qk!
fibonacci(30) = 832040 (six digits)"
clang-19 "${rv64[@]}" -c "$examples/freestanding/start.s" -o start64.o || fail "assemble start64"
clang-19 "${rv32[@]}" -c "$examples/freestanding/start.s" -o start32.o || fail "assemble start32"
cc64 "$examples/freestanding/hello.c" c64.o -Wall -Wextra
cc32 "$examples/freestanding/hello.c" c32.o -Wall -Wextra
expect_link c64 start64.o c64.o
expect_run c64 qemu-riscv64 0 "$example_output"
expect_link c32 -m elf32lriscv start32.o c32.o
expect_run c32 qemu-riscv32 0 "$example_output"

# ---------------------------------------------------------------------------
# Archives that need each other: a_entry (liba) calls b_entry (libb), which
# calls a_helper (a second member of liba). One pass over liba and libb
# leaves a_helper undefined; a group rescans until nothing new is needed.

cat >exit.s <<'EOF'
        .text
        .globl  _start
_start:
        call    a_entry
        li      a7, 93
        ecall
        .section .note.GNU-stack,"",@progbits
EOF
cat >a1.c <<'EOF'
int b_entry(int);
int a_entry(void) { return b_entry(20); }
EOF
cat >a2.c <<'EOF'
int a_helper(int x) { return x + 2; }
EOF
cat >b1.c <<'EOF'
int a_helper(int);
int b_entry(int x) { return a_helper(x * 2); }
EOF
cat >unused.c <<'EOF'
int unused_member(void) { return 99; }
EOF
clang-19 "${rv64[@]}" -c exit.s -o exit.o || fail "assemble exit.s"
for f in a1 a2 b1 unused; do cc64 "$f.c" "$f.o"; done
rm -f liba.a libb.a
llvm-ar-19 rcs liba.a a1.o a2.o || fail "llvm-ar liba"
llvm-ar-19 rcs libb.a b1.o unused.o || fail "llvm-ar libb"

expect_link group exit.o --start-group liba.a libb.a --end-group
expect_run group qemu-riscv64 42 ""
expect_link group-l exit.o -L. "-(" -la -lb "-)"
expect_run group-l qemu-riscv64 42 ""
run llvm-nm-19 group
grep -q " unused_member$" <<<"$out" && fail "group: an unneeded member was linked in"

run qk -o nogroup exit.o liba.a libb.a
[ "$rc" -eq 1 ] || fail "no group: exit $rc, expected 1"
grep -q "undefined reference to \`a_helper'" <<<"$err" || fail "no group: said '$err'"
[ ! -e nogroup ] || fail "no group: left an output"

# ---------------------------------------------------------------------------
# -e, -u, --defsym, --require-defined

cat >entries.s <<'EOF'
        .text
        .globl  _start, other_start
_start:
        li      a0, 1
        li      a7, 93
        ecall
other_start:
        lui     a0, %hi(exit_code)
        addi    a0, a0, %lo(exit_code)
        li      a7, 93
        ecall
EOF
clang-19 "${rv64[@]}" -c entries.s -o entries.o || fail "assemble entries.s"

expect_link entry-default entries.o --defsym exit_code=3
expect_run entry-default qemu-riscv64 1 ""
expect_link entry-e -e other_start entries.o --defsym exit_code=42
expect_run entry-e qemu-riscv64 42 ""
entry=$(llvm-readelf-19 -h entry-e | sed -n 's/ *Entry point address: *//p')
symbol=$(llvm-nm-19 entry-e | sed -n 's/^0*\([0-9a-f]*\) T other_start$/0x\1/p')
[ -n "$entry" ] && [ "$((entry))" -eq "$((symbol))" ] ||
  fail "-e: entry $entry is not other_start ($symbol)"
expect_link defsym-expr -e other_start entries.o --defsym "exit_code=6*7+1"
expect_run defsym-expr qemu-riscv64 43 ""
run llvm-nm-19 defsym-expr
grep -q "^0*2b A exit_code$" <<<"$out" || fail "--defsym: exit_code not absolute 0x2b: $out"

# -u pulls a member nobody references; --require-defined does the same and
# insists on a definition at the end.
expect_link undef-u -u unused_member exit.o liba.a libb.a liba.a
run llvm-nm-19 undef-u
grep -q " T unused_member$" <<<"$out" || fail "-u: unused_member not linked in: $out"
expect_link required --require-defined=unused_member exit.o --start-group liba.a libb.a --end-group
run llvm-nm-19 required
grep -q " T unused_member$" <<<"$out" || fail "--require-defined: unused_member not linked in"
expect_failure required-missing "qk: required symbol \`no_such_symbol' not defined" \
  --require-defined=no_such_symbol exit.o --start-group liba.a libb.a --end-group

# ---------------------------------------------------------------------------
# Undefined symbols and multiple definitions

cat >calls.s <<'EOF'
        .text
        .globl  _start
_start:
        call    nowhere
        call    nowhere
        li      a7, 93
        ecall
EOF
clang-19 "${rv64[@]}" -c calls.s -o calls.o || fail "assemble calls.s"
expect_failure undefined "qk: calls.o: in function \`_start':
(.text+0x0): undefined reference to \`nowhere'
qk: (.text+0x8): undefined reference to \`nowhere'" calls.o

cat >dup1.s <<'EOF'
        .text
        .globl  _start, dup
_start:
        li      a7, 93
        ecall
dup:
        ret
EOF
cat >dup2.s <<'EOF'
        .text
        .globl  dup
        nop
dup:
        ret
EOF
clang-19 "${rv64[@]}" -c dup1.s -o dup1.o || fail "assemble dup1.s"
clang-19 "${rv64[@]}" -c dup2.s -o dup2.o || fail "assemble dup2.s"
expect_failure multiple "qk: dup2.o: in function \`dup':
(.text+0x2): multiple definition of \`dup'; dup1.o:(.text+0x8): first defined here" dup1.o dup2.o
# -z muldefs accepts the second definition.
expect_link muldefs -z muldefs dup1.o dup2.o

exit $((failures != 0))
